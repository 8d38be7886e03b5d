#include "worker_pool.h"


namespace srv {
namespace {

// At the bound, a want that no worker can meet ends a worker of another
// owner (or kind) to make room: one given out that long ago has served its
// turn, and a want that has waited that long must not wait on.
constexpr auto kSpareAfterIdle = std::chrono::seconds(1);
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

PoolWorker* WorkerPool::RoomFor(Role role, const std::string& owner, int holder,
                                PoolClock::time_point waitingSince) {
    if (Count() < m_settings.maxChildren) {
        return nullptr;
    }
    PoolWorker* oldest = nullptr;
    for (auto& [pid, worker] : m_workers) {
        if (worker.retiring) {
            return nullptr;
        }
        bool elsewhere = !Serves(worker, role, owner) || worker.holder != holder;
        if (elsewhere && (oldest == nullptr || worker.idleSince < oldest->idleSince)) {
            oldest = &worker;
        }
    }
    PoolClock::time_point now = m_processes.Now();
    if (oldest == nullptr || (now - oldest->idleSince < kSpareAfterIdle && now - waitingSince < kRebalanceAfterWait)) {
        return nullptr;
    }
    return oldest;
}

void WorkerPool::Busy(PoolWorker& worker, const std::string& owner, int holder) {
    if (worker.role == Role::Fresh && !owner.empty()) {
        worker.record = m_processes.OwnerRecord(owner);
    }
    worker.role = RoleFor(owner);
    worker.owner = owner;
    worker.busy = true;
    worker.holder = holder;
    worker.idleSince = m_processes.Now();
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
        Retire(worker);
    }
}

void WorkerPool::Renew(const PoolSettings& settings) {
    m_settings = settings;
    for (auto& [pid, worker] : m_workers) {
        if (!worker.retiring) {
            Retire(worker);
        }
    }
}

void WorkerPool::Sweep(bool userDatabaseChanged) {
    RetireOutdated(userDatabaseChanged);
}

}  // namespace srv
