// The API module "ZEDA.FolderSharing.Thumb": the thumbnail of an image or a
// video inside a shared folder, for a visitor who holds the sharing link.
#pragma once

#include "host/api_request.h"
#include "host/api_response.h"
#include "host/api_table.h"
#include "host/export.h"
#include "webapi/webfm_folder_webapi.h"

// Serves one "get" request once the link has admitted it. Every refusal after
// admission is the bare not-found reply on standard output; the host then
// receives code 0 with a null value, as after a delivered thumbnail.
class ZEDA_EXPORT FoderSharingThumbnailHandler : public Velmora::FolderSharingWebAPI {
public:
    FoderSharingThumbnailHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response);
    ~FoderSharingThumbnailHandler();

    void Process() override;
};

// Both versions' handler: builds the handler on its own stack and runs it.
// Host exceptions pass through after the handler is destroyed.
ZEDA_EXPORT void RunAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response);

extern "C" {
// Constant from load to unload; each ends with an all-zero row. Safe to read
// from any thread.
ZEDA_EXPORT extern const APITableEntry gTable[3];
ZEDA_EXPORT extern const APICheckTableEntry gCheckTable[3];

ZEDA_EXPORT const APITableEntry* GetAPITable();
ZEDA_EXPORT const APICheckTableEntry* GetAPICheckTable();
}
