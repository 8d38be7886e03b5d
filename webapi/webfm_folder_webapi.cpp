/*
 * Admits a request by its sharing link, then does the handler's work as the link's owner. Run asks
 * CheckLinkPermission first, which finds the link id, has the sharing service check it with the
 * session id, and switches identity to the owner it reports. Process runs only after all of that
 * succeeded, and either way the stored outcome is sent once at the end. IsSubPath is a separate
 * test on path text that touches neither the link nor the file system.
 */
#include "webapi/webfm_folder_webapi.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/sharing_link_utils.h"
#include "host/webfm.h"

namespace Velmora {

namespace {

constexpr char kSourceName[] = "webfm_folder_webapi";
constexpr char kSharingEnvironment[] = "HTTP_X_ZEDA_SHARING";
constexpr char kSharingParam[] = "_sharing_id";
constexpr int kErrorLinkRefused = 407;

// Compares whole components, so "/a/.." is caught while "/a/..b" passes. The last component has no
// slash after it and ends at the end of the text.
bool HasParentComponent(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

FolderSharingWebAPI::FolderSharingWebAPI(ZEDA::APIRequest* request, ZEDA::APIResponse* response)
    : FileWebAPI(request, response) {}

FolderSharingWebAPI::~FolderSharingWebAPI() = default;

void FolderSharingWebAPI::Run() {
    if (CheckLinkPermission()) {
        Process();
    } else {
        // Overwrites the library's code that a failed identity switch left behind.
        SetError(kErrorLinkRefused);
    }
    OutputResponse();
}

bool FolderSharingWebAPI::CheckLinkPermission() {
    std::string sharingId;
    std::string sharingSid;

    // The header, when present, wins even if empty: the parameter is then
    // not looked at.
    if (const char* header = getenv(kSharingEnvironment)) {
        sharingId = header;
    } else if (m_request->HasParam(kSharingParam)) {
        sharingId = m_request->GetParam(kSharingParam, Json::Value()).asString();
    }
    sharingSid = m_request->GetSharingSID();

    // An id found in neither place stays empty and is still put to the service, which decides. The
    // owner comes from the link it fills in, so the identity switch has to follow.
    if (!ZEDA::SharingLinkUtils::CheckAndGetLink(sharingId, sharingSid, m_linkInfo)) {
        SetError(kErrorLinkRefused);
        return false;
    }
    m_owner = m_linkInfo.GetOwner();
    m_linkPath = m_linkInfo.GetFilePath();

    if (WfmLibUGIDSet(0, m_owner.c_str()) < 0) {
        // The log shows the errno of the failed switch, not of what ran since.
        const int switchErrno = errno;
        SetError(WfmLibGetErr());
        errno = switchErrno;
        // %m is the C library's extension, accepted by its syslog.
        __extension__ syslog(LOG_ERR, "%s:%d Failed to set UGID, %m", kSourceName, __LINE__);
        return false;
    }
    return true;
}

bool FolderSharingWebAPI::IsSubPath(const std::string& containing, const std::string& tested) {
    if (HasParentComponent(tested) || tested.find('\0') != std::string::npos) {
        return false;
    }
    const std::string outer = containing + "/";
    const std::string inner = tested + "/";
    // Equal lengths go on to the comparison, which lets a folder contain itself. Pass containing
    // without a trailing slash: "/a/b/" would become "/a/b//" and no longer match "/a/b/x/".
    if (outer.size() > inner.size()) {
        return false;
    }
    return strncmp(inner.c_str(), outer.c_str(), outer.size()) == 0;
}

}  // namespace Velmora
