// Which worker runs what, and when one is started or retired: the policy
// of serve's worker pools as plain logic over the workers' records. The
// processes and the time are behind WorkerProcesses, so that the policy is
// tested without fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace srv {

using PoolClock = std::chrono::steady_clock;

// Fresh: has served nothing and may become either of the others. Anonymous:
// runs requests without an admitted link, never changes identity. Owner:
// runs the requests of one link owner, as that owner.
enum class Role { Fresh, Anonymous, Owner };

inline Role RoleFor(const std::string& owner) {
    return owner.empty() ? Role::Anonymous : Role::Owner;
}

struct PoolWorker {
    pid_t pid = -1;
    Role role = Role::Fresh;
    std::string owner;
    std::string record;        // the owner's record (OwnerRecord) when it took the owner on
    bool busy = false;         // running a request
    bool retiring = false;     // given nothing more; ends on its own
    bool retireAfter = false;  // retired once its request is over
    PoolClock::time_point started;
    PoolClock::time_point idleSince;

    bool Idle() const { return !busy && !retiring; }
};

class WorkerProcesses {
public:
    virtual ~WorkerProcesses() = default;
    // A new worker; -1 when none could be started.
    virtual pid_t Start() = 0;
    // Gives the worker nothing more: it ends on its own.
    virtual void Retire(pid_t pid) = 0;
    virtual PoolClock::time_point Now() const = 0;
    // The owner as the user database has them now; empty when no such user.
    virtual std::string OwnerRecord(const std::string& owner) = 0;
};

struct PoolSettings {
    int maxChildren = 1;  // workers at once, idle ones included
    int prefork = 0;      // fresh workers kept ahead of demand
    int workerIdleSeconds = 30;
    int workerMaxAgeSeconds = 60;
    // Idle workers kept beyond a grace second, per owner (those without one
    // counting as one owner) and in all.
    int idleWorkersPerOwner = 4;
    int idleWorkers = 1;
};

class WorkerPool {
public:
    WorkerPool(const PoolSettings& settings, WorkerProcesses& processes)
        : m_settings(settings), m_processes(processes) {}

    // For work of role (and owner): an idle worker of that kind (the most
    // recently used, whose memory is warm), else a fresh one, else one
    // started within the bound; nullptr when there is none.
    PoolWorker* Acquire(Role role, const std::string& owner);
    // At the bound, for work of role (and owner) waiting since then: the
    // idle worker of another kind that has waited longest, to be retired so
    // that a fresh one can start. None while a worker can still start, or
    // one is already on its way out, or none is idle, or neither has waited
    // long enough for it to be worth a fork.
    PoolWorker* RoomFor(Role role, const std::string& owner, PoolClock::time_point waitingSince);

    // The worker runs a request of owner from now on.
    void Busy(PoolWorker& worker, const std::string& owner);
    // Its request is over; last: it serves no other.
    void Done(PoolWorker& worker, bool last);
    void Retire(PoolWorker& worker);

    // Whether a fresh worker should start now (below prefork, within the bound).
    bool FreshWanted() const;
    // Starts one fresh worker when wanted; after a failure, none for a second.
    void TopUpFresh();

    // Retires idle workers past worker_idle_s or beyond the idle bounds
    // (after a grace second), workers past worker_max_age_s, and, when the
    // user database changed, the workers of each owner whose record is not
    // the one they started with: at once when idle, after their request when
    // busy.
    void Sweep(bool userDatabaseChanged);
    // New settings (a reload): every worker, started under the old ones, is
    // retired; at once when idle, after its request when busy.
    void Renew(const PoolSettings& settings);

    PoolWorker* Find(pid_t pid);
    void Remove(pid_t pid) { m_workers.erase(pid); }
    int Count() const { return static_cast<int>(m_workers.size()); }
    std::map<pid_t, PoolWorker>& Workers() { return m_workers; }
    const std::map<pid_t, PoolWorker>& Workers() const { return m_workers; }

private:
    PoolWorker* IdleWorker(Role role, const std::string& owner);
    PoolWorker* Start();
    void RetireOutdated(bool userDatabaseChanged);

    PoolSettings m_settings;
    WorkerProcesses& m_processes;
    std::map<pid_t, PoolWorker> m_workers;
    PoolClock::time_point m_nextStart;  // after a failed start
};

}  // namespace srv
