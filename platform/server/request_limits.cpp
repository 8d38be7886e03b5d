#include "request_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace srv {
namespace {

bool Limit(int resource, const char* name, rlim_t soft, rlim_t hard, std::string& error) {
    rlimit current{};
    if (getrlimit(resource, &current) != 0) {
        error = std::string("getrlimit ") + name + ": " + std::strerror(errno);
        return false;
    }
    rlimit wanted{std::min(soft, current.rlim_max), std::min(hard, current.rlim_max)};
    if (setrlimit(resource, &wanted) != 0) {
        error = std::string("setrlimit ") + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Limit(int resource, const char* name, rlim_t value, std::string& error) {
    return Limit(resource, name, value, value, error);
}

bool ApplyLimits(const cfg::DecoderLimits& limits, rlim_t cpuHard, std::string& error) {
    if (!Limit(RLIMIT_CORE, "RLIMIT_CORE", 0, error)) {
        return false;
    }
    if (limits.cpuSeconds > 0 &&
        !Limit(RLIMIT_CPU, "RLIMIT_CPU", static_cast<rlim_t>(limits.cpuSeconds), cpuHard, error)) {
        return false;
    }
    if (limits.maxFileBytes > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        if (!Limit(RLIMIT_FSIZE, "RLIMIT_FSIZE", static_cast<rlim_t>(limits.maxFileBytes), error)) {
            return false;
        }
    }
#if !defined(ZEDA_SANITIZED)
    if (limits.addressSpaceBytes > 0 &&
        !Limit(RLIMIT_AS, "RLIMIT_AS", static_cast<rlim_t>(limits.addressSpaceBytes), error)) {
        return false;
    }
#endif
    return true;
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

bool ApplyRequestLimits(const cfg::DecoderLimits& limits, std::string& error) {
    return ApplyLimits(limits, static_cast<rlim_t>(limits.cpuSeconds), error);
}

bool ApplyWorkerLimits(const cfg::DecoderLimits& limits, std::string& error) {
    return ApplyLimits(limits, 2 * static_cast<rlim_t>(limits.cpuSeconds), error);
}

void RenewCpuBudget(const cfg::DecoderLimits& limits) {
    if (limits.cpuSeconds <= 0) {
        return;
    }
    rlimit current{};
    if (getrlimit(RLIMIT_CPU, &current) == 0) {
        current.rlim_cur = std::min(CpuSecondsUsed() + static_cast<rlim_t>(limits.cpuSeconds), current.rlim_max);
        setrlimit(RLIMIT_CPU, &current);
    }
}

bool CpuBudgetSpent(const cfg::DecoderLimits& limits) {
    return limits.cpuSeconds > 0 && CpuSecondsUsed() >= static_cast<rlim_t>(limits.cpuSeconds);
}

}  // namespace srv
