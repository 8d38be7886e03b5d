// The API module "ZEDA.FolderSharing.List": the entries of a folder inside a
// shared folder, for a visitor who holds the sharing link.
#pragma once

#include <string>
#include <vector>

#include "host/api_request.h"
#include "host/api_response.h"
#include "host/api_table.h"
#include "host/export.h"
#include "webapi/webfm_folder_webapi.h"

// Serves one "list" request once the link has admitted it. The reply is the
// handler's result, code 0 with
//   {"root": link path, "path": listed folder, "total": N, "offset": O,
//    "limit": L, "sort": "name" | "date", "token": T,
//    "entries": [{"name", "path", "kind", "size", "mtime"}...]}
// where entries are the page [O, O + L) of the N entries in the host's
// order, folders first; T, sent back with the next page, keeps the pages of
// one listing together while the folder changes. Every refusal after admission is the bare not-found reply on
// standard output, as the thumbnail module gives it.
class ZEDA_EXPORT FolderSharingListHandler : public Velmora::FolderSharingWebAPI {
public:
    FolderSharingListHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response);
    ~FolderSharingListHandler();

    void Process() override;
};

// Serves one "cover" request: the medium thumbnail of the first picture or
// video of the link's own folder in name order that gives one (of the
// link's file, for a link to one file), what a chat shows beside a pasted
// link. No parameter; every refusal is the bare not-found reply.
class ZEDA_EXPORT FolderSharingCoverHandler : public Velmora::FolderSharingWebAPI {
public:
    FolderSharingCoverHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response);
    ~FolderSharingCoverHandler();

    void Process() override;

private:
    // The request paths of the pictures that may be shown for the link, in
    // the order they are tried.
    std::vector<std::string> CoverCandidates() const;
    // Writes path's thumbnail; false, with nothing written, when it has none.
    bool OutputCoverOf(const std::string& path);
};

// Build the handler on their own stack and run it. Host exceptions pass
// through after the handler is destroyed.
ZEDA_EXPORT void RunAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response);
ZEDA_EXPORT void RunCoverAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response);

extern "C" {
// Constant from load to unload; each ends with an all-zero row. Safe to read
// from any thread.
ZEDA_EXPORT extern const APITableEntry gTable[3];
ZEDA_EXPORT extern const APICheckTableEntry gCheckTable[3];

ZEDA_EXPORT const APITableEntry* GetAPITable();
ZEDA_EXPORT const APICheckTableEntry* GetAPICheckTable();
}
