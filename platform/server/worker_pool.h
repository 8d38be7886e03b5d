// Which worker runs what, and when one is started or retired: the policy
// of serve's worker pools as plain logic over the workers' records. A
// worker is given to one front for good; the front keeps it while it has
// work for it (its idle bounds are the front's) and lets it go by closing
// its channel. The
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
    int holder = -1;           // the front it is given to
    bool busy = false;      // given to a front, whose requests it runs
    bool retiring = false;  // told to go; ends after the request it may be running
    PoolClock::time_point started;
    PoolClock::time_point idleSince;  // fresh: since it started; given: since then

    bool Idle() const { return !busy && !retiring; }
};

class WorkerProcesses {
public:
    virtual ~WorkerProcesses() = default;
    // A new worker; -1 when none could be started.
    virtual pid_t Start() = 0;
    // Tells the worker to go: it finishes the request it may be running,
    // lets its front know, and ends.
    virtual void Retire(pid_t pid) = 0;
    virtual PoolClock::time_point Now() const = 0;
    // The owner as the user database has them now; empty when no such user.
    virtual std::string OwnerRecord(const std::string& owner) = 0;
};

struct PoolSettings {
    int maxChildren = 1;  // workers at once, idle ones included
    int prefork = 0;      // fresh workers kept ahead of demand
    int workerMaxAgeSeconds = 60;
};

class WorkerPool {
public:
    WorkerPool(const PoolSettings& settings, WorkerProcesses& processes)
        : m_settings(settings), m_processes(processes) {}

    // For a front that wants a worker of role (and owner): one not given to
    // a front yet (a fresh one, which may become either kind), else one
    // started within the bound; nullptr when there is none.
    PoolWorker* Acquire(Role role, const std::string& owner);
    // At the bound, for a want of role (and owner) of front holder waiting
    // since then: the worker given out (or started) longest ago that is of
    // another kind, or of this kind but another front's, to be retired so
    // that a fresh one can start. None while a worker can still
    // start, or one is already on its way out, or neither the worker nor the
    // want has waited long enough for it to be worth a fork.
    PoolWorker* RoomFor(Role role, const std::string& owner, int holder, PoolClock::time_point waitingSince);

    // The worker is given to front holder for requests of owner, for good.
    void Busy(PoolWorker& worker, const std::string& owner, int holder = -1);
    void Retire(PoolWorker& worker);

    // Whether a fresh worker should start now (below prefork, within the bound).
    bool FreshWanted() const;
    // Starts one fresh worker when wanted; after a failure, none for a second.
    void TopUpFresh();

    // Retires workers past worker_max_age_s and, when the user database
    // changed, the workers of each owner whose record is not
    // the one they started with (a busy one after its request: retiring
    // never cuts one short).
    void Sweep(bool userDatabaseChanged);
    // New settings (a reload): every worker, started under the old ones, is
    // retired.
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
