// Containment of a process that decodes what a visitor sent or shares.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

namespace common {

// What a process may use; 0 leaves that limit as it is.
struct ProcessLimits {
    int64_t cpuSeconds = 0;      // CPU seconds before SIGXCPU
    int64_t cpuHardSeconds = 0;  // before SIGKILL; never below cpuSeconds
    int64_t maxFileBytes = 0;    // the largest file it may write
    int64_t addressSpaceBytes = 0;
};

namespace detail {

inline bool Limit(int resource, const char* name, rlim_t soft, rlim_t hard, std::string& error) {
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

}  // namespace detail

// Sets, for the rest of the process: no core files (a core would hold a
// visitor's data and the owner's files); the CPU seconds; the largest file
// it may write, with SIGXFSZ ignored so that a write past it fails instead
// of killing; and the address space, except under AddressSanitizer, whose
// shadow memory needs far more address space than the process uses. A
// limit is never raised above its hard limit. False with one line in error
// naming the limit that could not be set; the process must not decode then.
inline bool LimitProcess(const ProcessLimits& limits, std::string& error) {
    if (!detail::Limit(RLIMIT_CORE, "RLIMIT_CORE", 0, 0, error)) {
        return false;
    }
    if (limits.cpuSeconds > 0 &&
        !detail::Limit(RLIMIT_CPU, "RLIMIT_CPU", static_cast<rlim_t>(limits.cpuSeconds),
                       static_cast<rlim_t>(std::max(limits.cpuSeconds, limits.cpuHardSeconds)), error)) {
        return false;
    }
    if (limits.maxFileBytes > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t bytes = static_cast<rlim_t>(limits.maxFileBytes);
        if (!detail::Limit(RLIMIT_FSIZE, "RLIMIT_FSIZE", bytes, bytes, error)) {
            return false;
        }
    }
#if !defined(ZEDA_SANITIZED)
    if (limits.addressSpaceBytes > 0) {
        const rlim_t bytes = static_cast<rlim_t>(limits.addressSpaceBytes);
        if (!detail::Limit(RLIMIT_AS, "RLIMIT_AS", bytes, bytes, error)) {
            return false;
        }
    }
#endif
    return true;
}

}  // namespace common
