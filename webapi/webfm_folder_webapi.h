// The handler base for requests that reach a file through a folder-sharing
// link rather than through a login.
#pragma once

#include <string>

#include "host/export.h"
#include "host/link_info.h"
#include "webapi/webfm_webapi.h"

namespace Velmora {

// Admits a request through its sharing link: the sharing service is the only
// gate, and once it accepts, the process acts as the link's owner for the
// rest of its life (nothing switches back). Every refusal reaches the host as
// code 407 with a null value.
class ZEDA_EXPORT FolderSharingWebAPI : public FileWebAPI {
public:
    FolderSharingWebAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response);

    // Runs Process only when CheckLinkPermission admits the request; ends
    // with exactly one OutputResponse unless a host call throws.
    void Run() override;
    void Process() override = 0;

    // True when the link may be used; m_owner and m_linkPath then hold the
    // link's owner and shared path and the process acts as the owner. On
    // false the handler's code holds why: 407 for a refused link, the
    // file-manager library's code for a failed identity switch.
    bool CheckLinkPermission();

    // True when tested is containing or lies below it, judged on the bytes
    // alone: no component of tested may be "..", and "/" is appended to both
    // before the prefix test, so /a/b holds /a/b/x but not /a/bc. Nothing is
    // resolved (".", "//", symbolic links), and a tested path holding a NUL
    // byte is never contained: callers hand it on as a C text, which would
    // end at the NUL.
    bool IsSubPath(const std::string& containing, const std::string& tested);

protected:
    ~FolderSharingWebAPI();

    ZEDA::LinkInfo m_linkInfo;
    std::string m_owner;
    std::string m_linkPath;
};

}  // namespace Velmora
