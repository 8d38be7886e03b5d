#include "request_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace srv {
namespace {

common::Status ApplyLimits(const cfg::DecoderLimits& limits, int cpuHardFactor) {
    std::string error;
    if (!common::LimitProcess(limits.ForProcess(cpuHardFactor), error)) {
        return common::Status::Failed(error);
    }
    return {};
}

// Whole seconds of CPU time this process has used.
rlim_t CpuSecondsUsed() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    return static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000000);
}

}  // namespace

common::Status ApplyRequestLimits(const cfg::DecoderLimits& limits) {
    return ApplyLimits(limits, 1);
}

common::Status ApplyWorkerLimits(const cfg::DecoderLimits& limits) {
    return ApplyLimits(limits, 2);
}

void CpuBudget::Renew(const cfg::DecoderLimits& limits) {
    if (limits.cpuSeconds <= 0) {
        return;
    }
    if (!m_set && getrlimit(RLIMIT_CPU, &m_limit) != 0) {
        return;
    }
    const rlim_t soft = std::min(CpuSecondsUsed() + static_cast<rlim_t>(limits.cpuSeconds), m_limit.rlim_max);
    if (m_set && soft == m_limit.rlim_cur) {
        return;
    }
    m_limit.rlim_cur = soft;
    m_set = setrlimit(RLIMIT_CPU, &m_limit) == 0;
}

bool CpuBudget::Spent(const cfg::DecoderLimits& limits) const {
    return limits.cpuSeconds > 0 && CpuSecondsUsed() >= static_cast<rlim_t>(limits.cpuSeconds);
}

}  // namespace srv
