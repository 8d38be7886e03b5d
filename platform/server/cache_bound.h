// The bound of the whole thumbnail cache while serve runs. Each owner's
// process trims only its own folder, so the folders together could hold
// owners times the bound: the parent has a child of its own trim every
// owner's folder together to cache.max_bytes, one trim at a time, every
// cache.trim_interval_s.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace srv {

class CacheBoundKeeper {
public:
    // Starts a trim when one is due and none runs; the time until the next.
    std::chrono::milliseconds Tick();
    // True when pid was the trim's.
    bool ChildEnded(pid_t pid);

private:
    using Clock = std::chrono::steady_clock;
    pid_t m_child = -1;
    // The first trim one interval after start: owners' processes trim their
    // own folders as they write, and a server that just started has written
    // little.
    Clock::time_point m_next;
    bool m_started = false;
};

}  // namespace srv
