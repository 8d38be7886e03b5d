#include <sys/stat.h>

#include "host/webfm.h"

namespace {

// Files a request creates (cache entries, temporaries) are the link owner's
// alone unless the code that creates them says otherwise.
constexpr mode_t kRequestUmask = 077;

}  // namespace

unsigned int WfmLibUmask() {
    return umask(kRequestUmask);
}

void WfmLibRestoreUmask(unsigned int mask) {
    umask(static_cast<mode_t>(mask & 0777));
}
