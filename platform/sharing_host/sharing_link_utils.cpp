#include "host/sharing_link_utils.h"

#include <ctime>

#include "platform/sharing/admission.h"
#include "platform/webfm/request_scope.h"

namespace ZEDA {

namespace {

bool Admit(const std::string& sharingId, const std::string& sharingSid, LinkInfo& link) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (const sharing::AdmissionScope* scope = sharing::AdmissionScope::Current()) {
        return scope->Admits(sharingId, sharingSid, now, link);
    }
    // A process of one request: the store is opened for this call alone,
    // and the link's folder is the one its request may reach.
    sharing::LinkAdmission once;
    cfg::SharedFolder folder;
    if (!once.Admit(sharingId, sharingSid, now, link, folder)) {
        return false;
    }
    cfg::InstallFolders({std::move(folder)});
    return true;
}

}  // namespace

// An admitted link bounds the request's files to its own path, whatever
// links inside the shared folder would let a path reach.
bool SharingLinkUtils::CheckAndGetLink(const std::string& sharingId, const std::string& sharingSid, LinkInfo& link) {
    if (!Admit(sharingId, sharingSid, link)) {
        return false;
    }
    wfm::SetRequestRoot(link.GetFilePath());
    return true;
}

}  // namespace ZEDA
