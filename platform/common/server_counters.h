// The whole server's counters: one block in a shared anonymous mapping that
// serve's supervisor makes before it forks, so that every front and worker
// adds to the same figures and /metrics, answered by any front, shows the
// server rather than one process. Processes that never install a block (cgi,
// the other commands) count nothing: every call below is then a no-op.
//
// Everything here is lock-free atomics in shared memory: no process waits
// for another, and a process that dies mid-request leaves the figures whole.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Labels of outside origin must not grow the block: API names are those
// loaded at start (kApiNone: the request named none, kApiOther: one not
// loaded); statuses outside 100-599 count as 0.
inline constexpr size_t kApiNone = 0;
inline constexpr size_t kApiOther = 1;
inline constexpr size_t kApiSlots = 40;
inline constexpr size_t kApiNameBytes = 96;
inline constexpr int kStatusSlots = 600;
// Upper bounds of the latency histogram's buckets, in microseconds; the
// last bucket is everything above.
inline constexpr uint64_t kLatencyBoundsMicros[] = {1000,   2500,   5000,    10000,   25000,  50000,
                                                     100000, 250000, 500000, 1000000, 2500000, 10000000};
inline constexpr size_t kLatencyBuckets = sizeof(kLatencyBoundsMicros) / sizeof(kLatencyBoundsMicros[0]) + 1;
inline constexpr size_t kDecodeReasonSlots = 32;  // indexed by the producer's refusal
inline constexpr size_t kFrontSlots = 256;
enum class WorkerRole : size_t { Fresh, NoLink, Owner };
inline constexpr size_t kWorkerRoles = 3;

using Counter = std::atomic<uint64_t>;
static_assert(Counter::is_always_lock_free, "the counters are shared between processes");

struct ServerCounters {
    // Written once, before the fork; read only afterwards.
    char apiNames[kApiSlots][kApiNameBytes];
    size_t apiCount;

    Counter requests[kApiSlots][kStatusSlots];
    Counter latency[kLatencyBuckets];
    Counter latencySumMicros;
    Counter cacheHits;
    Counter cacheMisses;
    Counter cacheHitBytes;
    Counter cacheStoredBytes;
    Counter loginThrottled;
    Counter connectionsRefused;
    Counter decodeFailures[kDecodeReasonSlots];
    // Workers the supervisor holds that no front was given yet, by role:
    // [role][0 idle, 1 busy] (never busy).
    std::atomic<int64_t> workers[kWorkerRoles][2];
    // A worker could not be started: the errno of the last failure, 0 once
    // one started again.
    std::atomic<int> workerStartErrno;
    Counter workerStartFailures;
    // Each front's open connections and the workers it was given, by role
    // and [0 idle, 1 running a request], under its pid.
    struct FrontSlot {
        std::atomic<int32_t> pid;
        std::atomic<int64_t> open;
        std::atomic<int32_t> intake;  // a FrontIntake
        std::atomic<int64_t> workers[kWorkerRoles][2];
    } fronts[kFrontSlots];
};

// Makes the block, with the names of the APIs that are served. Once per
// process, before any child is forked; false with error when the mapping
// cannot be made (the server then runs without figures).
bool InstallServerCounters(const std::vector<std::string>& apis, std::string& error);
// The block, or null when none is installed.
const ServerCounters* InstalledServerCounters();

size_t ApiSlotOf(std::string_view api);
void CountRequest(std::string_view api, int status, uint64_t micros);
void CountCacheHit(uint64_t bytes);
void CountCacheMiss();
void CountCacheStored(uint64_t bytes);
void CountLoginThrottled();
void CountConnectionRefused();
void CountDecodeFailure(size_t reason);
// By the supervisor, of the workers it has not given to a front.
void PublishWorkers(WorkerRole role, int64_t idle, int64_t busy);
void NoteWorkerStart(bool started, int error = 0);
// By each front, as its count of open connections changes; the supervisor
// clears the slot of a front that ended.
void PublishFrontConnections(pid_t front, int64_t open);
// By each front, of the workers it was given: whether it runs a request in
// them is the front's alone to know.
void PublishFrontWorkers(pid_t front, WorkerRole role, int64_t idle, int64_t busy);
void ForgetFront(pid_t front);

// The fronts share the listening socket and balance their connections: one
// with two more than a front that listens pauses, taking no new ones until
// the others catch up.
enum class FrontIntake : int32_t {
    Closed = 0,     // takes no more connections: stopping, or not started
    Listening = 1,  // takes new connections
    Paused = 2,     // takes none until the others catch up
};
// Published before the front acts on it, sequentially consistent, so that of
// two fronts that pause at once one sees the other and keeps listening.
void PublishFrontIntake(pid_t front, FrontIntake intake);
// Among the fronts other than front: whether one listens and the fewest
// connections one that listens holds; the same of those paused.
struct OtherFronts {
    bool listening = false;
    int64_t leastListening = 0;  // connections
    bool paused = false;
    int64_t leastPaused = 0;
};
OtherFronts OtherFrontsOf(pid_t front);

}  // namespace common
