#include "request_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace srv {
namespace {

bool Limit(int resource, const char* name, rlim_t value, std::string& error) {
    rlimit current{};
    if (getrlimit(resource, &current) != 0) {
        error = std::string("getrlimit ") + name + ": " + std::strerror(errno);
        return false;
    }
    rlimit wanted{std::min(value, current.rlim_max), std::min(value, current.rlim_max)};
    if (setrlimit(resource, &wanted) != 0) {
        error = std::string("setrlimit ") + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool ApplyRequestLimits(const cfg::DecoderLimits& limits, std::string& error) {
    if (!Limit(RLIMIT_CORE, "RLIMIT_CORE", 0, error)) {
        return false;
    }
    if (limits.cpuSeconds > 0 && !Limit(RLIMIT_CPU, "RLIMIT_CPU", static_cast<rlim_t>(limits.cpuSeconds), error)) {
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

}  // namespace srv
