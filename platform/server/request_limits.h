// Containment of a process that runs requests.
#pragma once

#include <sys/resource.h>

#include <string>

#include "platform/common/status.h"
#include "platform/config/config.h"

namespace srv {

// Sets, for the rest of the process: no core files (a core would hold a
// visitor's data and the owner's files); CPU seconds; the largest file it
// may write (limits.maxFileBytes, so a runaway reply or cache file stops
// there; SIGXFSZ is ignored so that such a write fails instead of killing);
// and the address space, except under AddressSanitizer, whose shadow memory
// needs far more address space than the process uses. A limit of 0 is not
// set. Call before the request runs, so before any identity switch.
common::Status ApplyRequestLimits(const cfg::DecoderLimits& limits);

// The same for a process that serves several requests, whose CPU time adds
// up: the hard CPU limit is twice limits.cpuSeconds, and a CpuBudget gives
// each request limits.cpuSeconds.
common::Status ApplyWorkerLimits(const cfg::DecoderLimits& limits);

// Renew gives the next request limits.cpuSeconds (within a second) from
// what the process has used before it; the limit is written only when that
// moved by a whole second. Once Spent, the process must not serve another
// request.
class CpuBudget {
public:
    void Renew(const cfg::DecoderLimits& limits);
    bool Spent(const cfg::DecoderLimits& limits) const;

private:
    bool m_set = false;
    rlimit m_limit{};  // as last set
};

}  // namespace srv
