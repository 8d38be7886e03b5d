/*
 * Decides whether a visitor's link id and session id open a shared link, with the admission itself
 * left to the store. Malformed ids are turned away first, before the disk is touched.
 */
#include "host/sharing_link_utils.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <ctime>

#include "link_store.h"
#include "platform/config/config.h"
#include "secrets.h"

namespace ZEDA {

bool SharingLinkUtils::CheckAndGetLink(const std::string& sharingId, const std::string& sharingSid, LinkInfo& link) {
    if (!sharing::IsWellFormedLinkId(sharingId)) {
        return false;
    }
    // A store that does not exist yet holds no link; it is not created here.
    const std::string path = cfg::CurrentConfig().DatabasePath();
    // Only ENOENT ends quietly. Another failure, such as a folder that may not be searched, goes
    // on to Open, whose error is logged.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return false;
    }
    std::string error;
    std::unique_ptr<sharing::LinkStore> store =
        sharing::LinkStore::Open(path, sharing::Database::Mode::ExistingOnly, error);
    if (!store) {
        syslog(LOG_ERR, "sharing: link store unavailable: %s", error.c_str());
        return false;
    }
    return store->Admit(sharingId, sharingSid, static_cast<int64_t>(std::time(nullptr)), link);
}

}  // namespace ZEDA
