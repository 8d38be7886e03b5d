// The sharing service (libzeda-sharing.so).
#include "host/sharing_link_utils.h"
#include "tests/fakes/fake_host.h"

namespace ZEDA {

bool SharingLinkUtils::CheckAndGetLink(const std::string& sharingId, const std::string& sharingSid, LinkInfo& link) {
    fake::Record("CheckAndGetLink", {sharingId, sharingSid});
    const fake::Answers& answers = fake::Script();
    if (answers.linkAccepted) {
        link = answers.link;
    }
    return answers.linkAccepted;
}

}  // namespace ZEDA
