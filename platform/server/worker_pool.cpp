#include "worker_pool.h"

#include <algorithm>
#include <vector>

namespace srv {
namespace {

// An idle worker beyond the idle bounds is kept this long, so that a steady
// load, whose workers are idle for moments between requests, forks nothing.
constexpr auto kIdleGrace = std::chrono::seconds(1);
// At the bound, work that no idle worker can take ends an idle worker of
// another owner (or kind) to make room: one idle that long is not needed
// where it is, and work that has waited that long must not wait on.
constexpr auto kSpareAfterIdle = kIdleGrace;
constexpr auto kRebalanceAfterWait = std::chrono::milliseconds(20);
constexpr auto kStartRetryDelay = std::chrono::seconds(1);

bool Serves(const PoolWorker& worker, Role role, const std::string& owner) {
    return worker.role == role && (role != Role::Owner || worker.owner == owner);
}

}  // namespace

PoolWorker* WorkerPool::Find(pid_t pid) {
    auto found = m_workers.find(pid);
    return found == m_workers.end() ? nullptr : &found->second;
}

PoolWorker* WorkerPool::IdleWorker(Role role, const std::string& owner) {
    PoolWorker* best = nullptr;
    for (auto& [pid, worker] : m_workers) {
        if (worker.Idle() && Serves(worker, role, owner) && (best == nullptr || worker.idleSince > best->idleSince)) {
            best = &worker;
        }
    }
    return best;
}

PoolWorker* WorkerPool::Start() {
    if (Count() >= m_settings.maxChildren) {
        return nullptr;
    }
    pid_t pid = m_processes.Start();
    if (pid < 0) {
        return nullptr;
    }
    PoolWorker& worker = m_workers[pid];
    worker.pid = pid;
    worker.started = m_processes.Now();
    worker.idleSince = worker.started;
    return &worker;
}

PoolWorker* WorkerPool::Acquire(Role role, const std::string& owner) {
    if (PoolWorker* same = IdleWorker(role, owner)) {
        return same;
    }
    if (PoolWorker* fresh = IdleWorker(Role::Fresh, std::string())) {
        return fresh;
    }
    return Start();
}

PoolWorker* WorkerPool::RoomFor(Role role, const std::string& owner, PoolClock::time_point waitingSince) {
    if (Count() < m_settings.maxChildren) {
        return nullptr;
    }
    PoolWorker* oldest = nullptr;
    for (auto& [pid, worker] : m_workers) {
        if (worker.retiring && !worker.busy) {
            return nullptr;
        }
        if (worker.Idle() && !Serves(worker, role, owner) && (oldest == nullptr || worker.idleSince < oldest->idleSince)) {
            oldest = &worker;
        }
    }
    PoolClock::time_point now = m_processes.Now();
    if (oldest == nullptr || (now - oldest->idleSince < kSpareAfterIdle && now - waitingSince < kRebalanceAfterWait)) {
        return nullptr;
    }
    return oldest;
}

void WorkerPool::Busy(PoolWorker& worker, const std::string& owner) {
    if (worker.role == Role::Fresh && !owner.empty()) {
        worker.record = m_processes.OwnerRecord(owner);
    }
    worker.role = RoleFor(owner);
    worker.owner = owner;
    worker.busy = true;
}

void WorkerPool::Done(PoolWorker& worker, bool last) {
    worker.busy = false;
    worker.idleSince = m_processes.Now();
    if (last || worker.retireAfter) {
        Retire(worker);
    }
}

void WorkerPool::Retire(PoolWorker& worker) {
    if (!worker.retiring) {
        worker.retiring = true;
        m_processes.Retire(worker.pid);
    }
}

bool WorkerPool::FreshWanted() const {
    int fresh = 0;
    for (const auto& [pid, worker] : m_workers) {
        fresh += worker.Idle() && worker.role == Role::Fresh ? 1 : 0;
    }
    return fresh < m_settings.prefork && Count() < m_settings.maxChildren && m_processes.Now() >= m_nextStart;
}

// One at a time: a fork holds up the supervisor for a couple of
// milliseconds, and the requests in progress go first.
void WorkerPool::TopUpFresh() {
    if (FreshWanted() && Start() == nullptr) {
        m_nextStart = m_processes.Now() + kStartRetryDelay;
    }
}

void WorkerPool::RetireOutdated(bool userDatabaseChanged) {
    PoolClock::time_point now = m_processes.Now();
    std::map<std::string, std::string> records;
    if (userDatabaseChanged) {
        for (const auto& [pid, worker] : m_workers) {
            if (worker.role == Role::Owner && records.count(worker.owner) == 0) {
                records[worker.owner] = m_processes.OwnerRecord(worker.owner);
            }
        }
    }
    for (auto& [pid, worker] : m_workers) {
        auto record = records.find(worker.owner);
        bool changed = worker.role == Role::Owner && record != records.end() && record->second != worker.record;
        bool aged = now - worker.started >= std::chrono::seconds(m_settings.workerMaxAgeSeconds);
        if (worker.role == Role::Fresh || worker.retiring || !(aged || changed)) {
            continue;
        }
        if (worker.busy) {
            worker.retireAfter = true;
        } else {
            Retire(worker);
        }
    }
}

void WorkerPool::Renew(const PoolSettings& settings) {
    m_settings = settings;
    for (auto& [pid, worker] : m_workers) {
        if (worker.retiring) {
            continue;
        }
        if (worker.busy) {
            worker.retireAfter = true;
        } else {
            Retire(worker);
        }
    }
}

void WorkerPool::Sweep(bool userDatabaseChanged) {
    RetireOutdated(userDatabaseChanged);
    PoolClock::time_point now = m_processes.Now();
    std::vector<PoolWorker*> idle;
    for (auto& [pid, worker] : m_workers) {
        if (!worker.Idle() || worker.role == Role::Fresh) {
            continue;
        }
        if (now - worker.idleSince >= std::chrono::seconds(m_settings.workerIdleSeconds)) {
            Retire(worker);
        } else {
            idle.push_back(&worker);
        }
    }
    std::sort(idle.begin(), idle.end(),
              [](const PoolWorker* a, const PoolWorker* b) { return a->idleSince > b->idleSince; });
    std::map<std::string, int> perOwner;
    int kept = 0;
    for (PoolWorker* worker : idle) {
        bool withinBounds =
            ++perOwner[worker->owner] <= m_settings.idleWorkersPerOwner && kept < m_settings.idleWorkers;
        if (withinBounds || now - worker->idleSince < kIdleGrace) {
            ++kept;
        } else {
            Retire(*worker);
        }
    }
}

}  // namespace srv
