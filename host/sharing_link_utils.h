// The sharing service's admission of a request through a link.
#pragma once

#include <string>

#include "export.h"
#include "link_info.h"

namespace ZEDA {

class ZEDA_EXPORT SharingLinkUtils {
public:
    // True when the link named by sharingId may be used by a request that
    // carries sharingSid, and link then describes it. Both strings come from
    // the visitor and are tested here, nowhere before.
    static bool CheckAndGetLink(const std::string& sharingId, const std::string& sharingSid, LinkInfo& link);
};

}  // namespace ZEDA
