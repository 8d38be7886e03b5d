#include "host/sharing_link_utils.h"

#include <syslog.h>

#include <ctime>

#include "link_store.h"
#include "platform/config/config.h"
#include "secrets.h"

namespace ZEDA {

bool SharingLinkUtils::CheckAndGetLink(const std::string& sharingId, const std::string& sharingSid, LinkInfo& link) {
    if (!sharing::IsWellFormedLinkId(sharingId)) {
        return false;
    }
    std::string error;
    // A store that does not exist yet holds no link; it is not created here.
    std::unique_ptr<sharing::LinkStore> store = sharing::LinkStore::Open(
        cfg::CurrentConfig().DatabasePath(), sharing::Database::Mode::ExistingOnly, error);
    if (!store) {
        syslog(LOG_ERR, "sharing: link store unavailable: %s", error.c_str());
        return false;
    }
    return store->Admit(sharingId, sharingSid, static_cast<int64_t>(std::time(nullptr)), link);
}

}  // namespace ZEDA
