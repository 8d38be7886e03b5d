#include "cache_bound.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/config/config.h"
#include "platform/framework/host_log.h"
#include "platform/thumb/cache.h"

namespace srv {
namespace {

// In the child: nothing of the parent's but the cache folder.
[[noreturn]] void TrimAndExit(const cfg::Config& config) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    close_range(3, ~0U, 0);
    thumb::PruneCache(config.CacheDir(), config.cache.maxBytes);
    _exit(0);
}

}  // namespace

std::chrono::milliseconds CacheBoundKeeper::Tick() {
    const cfg::Config& config = cfg::CurrentConfig();
    const auto interval = std::chrono::seconds(config.cache.trimIntervalSeconds);
    Clock::time_point now = Clock::now();
    if (!m_started) {
        m_started = true;
        m_next = now + interval;
    }
    if (config.cache.maxBytes <= 0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(interval);
    }
    if (m_child < 0 && now >= m_next) {
        m_next = now + interval;
        pid_t pid = fork();
        if (pid == 0) {
            TrimAndExit(config);
        }
        if (pid < 0) {
            fw::LogLine(std::string("cannot trim the thumbnail cache: fork: ") + std::strerror(errno));
        }
        m_child = pid;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(m_next - now, Clock::duration::zero())) +
           std::chrono::milliseconds(1);
}

bool CacheBoundKeeper::ChildEnded(pid_t pid) {
    if (pid != m_child || pid < 0) {
        return false;
    }
    m_child = -1;
    return true;
}

}  // namespace srv
