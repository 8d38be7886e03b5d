// The API module "ZEDA.FolderSharing.Download": the original of a file inside
// a shared folder, or a folder as a ZIP archive, for a visitor who holds the
// sharing link.
#pragma once

#include "host/api_request.h"
#include "host/api_response.h"
#include "host/api_table.h"
#include "host/export.h"
#include "webapi/webfm_folder_webapi.h"

// Serves one "get" request once the link has admitted it: a file that the
// listing shows is sent whole or by one byte range, a folder as an archive of
// what the listing shows below it. A link whose owner turned downloads off,
// and every other refusal after admission, gets the bare not-found reply on
// standard output, as the thumbnail module gives it.
class ZEDA_EXPORT FolderSharingDownloadHandler : public Velmora::FolderSharingWebAPI {
public:
    FolderSharingDownloadHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response);
    ~FolderSharingDownloadHandler();

    void Process() override;

private:
    // True once the owner's privilege on path allows reading it.
    bool MayRead(const std::string& path, const std::string& shareDir) const;
    void SendFile(const std::string& path, const std::string& realPath);
    void SendFolder(const std::string& path);
};

// Builds the handler on its own stack and runs it. Host exceptions pass
// through after the handler is destroyed.
ZEDA_EXPORT void RunAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response);

extern "C" {
// Constant from load to unload; each ends with an all-zero row. Safe to read
// from any thread.
ZEDA_EXPORT extern const APITableEntry gTable[2];
ZEDA_EXPORT extern const APICheckTableEntry gCheckTable[2];

ZEDA_EXPORT const APITableEntry* GetAPITable();
ZEDA_EXPORT const APICheckTableEntry* GetAPICheckTable();
}
