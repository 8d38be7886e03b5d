/*
 * Keeps the server's figures in one shared mapping that processes forked after the install reach
 * through the inherited g_counters. The counting and publishing functions check that pointer first
 * and do nothing when it is null. Plain figures use relaxed operations because each stands alone,
 * while a front's intake is stored and loaded sequentially consistent, since fronts decide by each
 * other's. A front claims a slot by its pid, OtherFrontsOf compares the claimed slots, and
 * ForgetFront gives one back.
 */
#include "server_counters.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common {
namespace {

// Set once, before the fork, and never changed: the children inherit it.
ServerCounters* g_counters = nullptr;

void Add(Counter& counter, uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace

bool InstallServerCounters(const std::vector<std::string>& apis, std::string& error) {
    // A second call succeeds but keeps the first block; the names it was given are ignored.
    if (g_counters != nullptr) {
        return true;
    }
    void* mapping =
        mmap(nullptr, sizeof(ServerCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        error = std::string("cannot map the server's counters: ") + std::strerror(errno);
        return false;
    }
    // A fresh anonymous mapping is zeroed, which is every atomic's start.
    auto* counters = static_cast<ServerCounters*>(mapping);
    // The two fixed names take slots 0 and 1, so the loaded APIs start at 2 and at most 38 of them
    // fit in the 40 slots.
    counters->apiCount = 2;
    std::strcpy(counters->apiNames[kApiNone], "none");
    std::strcpy(counters->apiNames[kApiOther], "other");
    for (const std::string& api : apis) {
        if (counters->apiCount == kApiSlots || api.empty() || api.size() >= kApiNameBytes) {
            continue;  // counted as "other"
        }
        std::memcpy(counters->apiNames[counters->apiCount], api.data(), api.size());
        counters->apiNames[counters->apiCount][api.size()] = '\0';
        ++counters->apiCount;
    }
    // Set only once the names are in place; on a failed mapping it stays null, so the counting
    // calls remain no-ops.
    g_counters = counters;
    return true;
}

const ServerCounters* InstalledServerCounters() {
    return g_counters;
}

size_t ApiSlotOf(std::string_view api) {
    if (api.empty() || g_counters == nullptr) {
        return kApiNone;
    }
    // Starts after the fixed names: a request that names "none" counts as other unless an API of
    // that name was installed.
    for (size_t slot = kApiOther + 1; slot < g_counters->apiCount; ++slot) {
        if (api == g_counters->apiNames[slot]) {
            return slot;
        }
    }
    return kApiOther;
}

void CountRequest(std::string_view api, int status, uint64_t micros) {
    if (g_counters == nullptr) {
        return;
    }
    // The status is used as an index, so it is checked first: 99 and 600 both go to slot 0.
    const int statusSlot = status >= 100 && status < kStatusSlots ? status : 0;
    Add(g_counters->requests[ApiSlotOf(api)][statusSlot]);
    size_t bucket = 0;
    // Bounds are inclusive: 1000 stays in bucket 0 and 1001 moves to bucket 1. The test on bucket
    // + 1 stops at bucket 12, the last, before a bound that does not exist would be read.
    while (bucket + 1 < kLatencyBuckets && micros > kLatencyBoundsMicros[bucket]) {
        ++bucket;
    }
    Add(g_counters->latency[bucket]);
    Add(g_counters->latencySumMicros, micros);
}

void CountCacheHit(uint64_t bytes) {
    if (g_counters != nullptr) {
        Add(g_counters->cacheHits);
        Add(g_counters->cacheHitBytes, bytes);
    }
}

void CountCacheMiss() {
    if (g_counters != nullptr) {
        Add(g_counters->cacheMisses);
    }
}

void CountCacheStored(uint64_t bytes) {
    if (g_counters != nullptr) {
        Add(g_counters->cacheStoredBytes, bytes);
    }
}

void CountLoginThrottled() {
    if (g_counters != nullptr) {
        Add(g_counters->loginThrottled);
    }
}

void CountConnectionRefused() {
    if (g_counters != nullptr) {
        Add(g_counters->connectionsRefused);
    }
}

void CountDecodeFailure(size_t reason) {
    if (g_counters != nullptr && reason < kDecodeReasonSlots) {
        Add(g_counters->decodeFailures[reason]);
    }
}

void PublishWorkers(WorkerRole role, int64_t idle, int64_t busy) {
    if (g_counters != nullptr) {
        g_counters->workers[static_cast<size_t>(role)][0].store(idle, std::memory_order_relaxed);
        g_counters->workers[static_cast<size_t>(role)][1].store(busy, std::memory_order_relaxed);
    }
}

void NoteWorkerStart(bool started, int error) {
    if (g_counters == nullptr) {
        return;
    }
    // 0 means that starting works, so a failure that came without an errno is stored as EAGAIN to
    // stay visible.
    g_counters->workerStartErrno.store(started ? 0 : (error != 0 ? error : EAGAIN), std::memory_order_relaxed);
    if (!started) {
        Add(g_counters->workerStartFailures);
    }
}

// A front takes a free slot once and keeps it (found again by pid after a
// fork); with more fronts than slots, the extra ones go uncounted.
namespace {
ServerCounters::FrontSlot* FrontSlotOf(pid_t front) {
    static pid_t cachedFor = 0;
    static ServerCounters::FrontSlot* cached = nullptr;
    // A search that found no slot is remembered as well, so a front left without one does not scan
    // the table again at each change. Callers check g_counters before they come here.
    if (cachedFor != front) {
        cached = nullptr;
        for (ServerCounters::FrontSlot& slot : g_counters->fronts) {
            // Set anew for each slot, because a failed exchange overwrites it with the pid found
            // there. The exchange succeeds only on 0, so two fronts cannot claim one slot.
            int32_t expected = 0;
            if (slot.pid.load(std::memory_order_relaxed) == front || slot.pid.compare_exchange_strong(expected, front)) {
                cached = &slot;
                break;
            }
        }
        cachedFor = front;
    }
    return cached;
}
}  // namespace

void PublishFrontConnections(pid_t front, int64_t open) {
    if (g_counters == nullptr) {
        return;
    }
    if (ServerCounters::FrontSlot* slot = FrontSlotOf(front)) {
        slot->open.store(open, std::memory_order_relaxed);
    }
}

void PublishFrontWorkers(pid_t front, WorkerRole role, int64_t idle, int64_t busy) {
    if (g_counters == nullptr) {
        return;
    }
    if (ServerCounters::FrontSlot* slot = FrontSlotOf(front)) {
        slot->workers[static_cast<size_t>(role)][0].store(idle, std::memory_order_relaxed);
        slot->workers[static_cast<size_t>(role)][1].store(busy, std::memory_order_relaxed);
    }
}

void PublishFrontIntake(pid_t front, FrontIntake intake) {
    if (g_counters == nullptr) {
        return;
    }
    if (ServerCounters::FrontSlot* slot = FrontSlotOf(front)) {
        slot->intake.store(static_cast<int32_t>(intake));
    }
}

OtherFronts OtherFrontsOf(pid_t front) {
    OtherFronts found;
    if (g_counters == nullptr) {
        return found;
    }
    for (const ServerCounters::FrontSlot& slot : g_counters->fronts) {
        int32_t pid = slot.pid.load(std::memory_order_relaxed);
        if (pid == 0 || pid == front) {
            continue;
        }
        auto intake = static_cast<FrontIntake>(slot.intake.load());
        int64_t open = slot.open.load(std::memory_order_relaxed);
        if (intake == FrontIntake::Listening) {
            // The first listening front sets the minimum as it is; comparing with the initial 0
            // would always give 0. Fronts holding 5 and 3 give 5, then 3.
            found.leastListening = found.listening ? std::min(found.leastListening, open) : open;
            found.listening = true;
        } else if (intake == FrontIntake::Paused) {
            found.leastPaused = found.paused ? std::min(found.leastPaused, open) : open;
            found.paused = true;
        }
    }
    return found;
}

void ForgetFront(pid_t front) {
    if (g_counters == nullptr) {
        return;
    }
    for (ServerCounters::FrontSlot& slot : g_counters->fronts) {
        if (slot.pid.load(std::memory_order_relaxed) == front) {
            // The figures are cleared along with the pid, or the next front to claim the slot
            // would show them as its own until it published.
            slot.open.store(0, std::memory_order_relaxed);
            slot.intake.store(static_cast<int32_t>(FrontIntake::Closed));
            for (auto& role : slot.workers) {
                role[0].store(0, std::memory_order_relaxed);
                role[1].store(0, std::memory_order_relaxed);
            }
            slot.pid.store(0, std::memory_order_relaxed);
        }
    }
}

}  // namespace common
