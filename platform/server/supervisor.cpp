#include "supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/common/server_counters.h"
#include "platform/framework/host_log.h"
#include "platform/server/child_process.h"
#include "platform/server/control_message.h"
#include "platform/server/metrics.h"
#include "platform/server/worker_main.h"
#include "platform/server/worker_pool.h"

namespace srv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// A want still waiting this long is looked at again: a worker may be
// retired to make room for it (WorkerPool::RoomFor).
constexpr auto kRebalanceAfterWait = std::chrono::milliseconds(20);
constexpr auto kFrontRespawnDelay = std::chrono::seconds(1);
constexpr auto kVouchedFor = std::chrono::seconds(5);
// As a module answers a link it cannot admit (403); a want no worker came
// for in time; one asked while the server stops.
constexpr int kRefusedLink = 407;
constexpr int kNoneInTime = 504;
constexpr int kStopping = 503;

// What the files of the user database looked like when last seen; any
// change (a replaced file, a new size or time) counts.
class IdentitySources {
public:
    explicit IdentitySources(std::vector<std::string> paths) : m_paths(std::move(paths)), m_seen(Look()) {}

    bool Changed() {
        std::vector<std::string> now = Look();
        bool changed = now != m_seen;
        m_seen = std::move(now);
        return changed;
    }

private:
    std::vector<std::string> Look() const {
        std::vector<std::string> seen;
        for (const std::string& path : m_paths) {
            struct stat status {};
            if (stat(path.c_str(), &status) != 0) {
                seen.emplace_back("-");
                continue;
            }
            seen.push_back(std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) + ":" +
                           std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec));
        }
        return seen;
    }

    std::vector<std::string> m_paths;
    std::vector<std::string> m_seen;
};

// An owner as the user database has them now: uid, group, supplementary
// groups; empty when there is no such user.
std::string OwnerRecord(const std::string& owner) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(owner.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::string();
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    std::sort(groups.begin(), groups.end());
    std::string record = std::to_string(found->pw_uid) + ":" + std::to_string(found->pw_gid) + ":";
    for (gid_t group : groups) {
        record += std::to_string(group) + ",";
    }
    return record;
}

// The supervisor's side of a worker; its place in the pools is m_pool's.
struct Worker {
    pid_t pid = -1;
    fw::UniqueFd control;
    pid_t front = -1;  // whose it is, once given
};

struct FrontProcess {
    pid_t pid = -1;
    fw::UniqueFd control;
    bool retiring = false;  // told to stop after a reload; a new one takes its place
    bool stopped = false;   // it accepts no more
};

constexpr auto kReloadLineWait = std::chrono::seconds(2);

// A front's request for one more worker of a kind.
struct Want {
    pid_t front = -1;
    std::string owner;  // empty: a worker without a link
    std::string linkId;
    Clock::time_point since;
    Clock::time_point deadline;
    bool vouched = false;  // a live link names the owner
};

PoolSettings PoolSettingsOf(const SupervisorSettings& settings) {
    PoolSettings pool;
    pool.maxChildren = settings.maxChildren;
    pool.prefork = settings.prefork;
    pool.workerMaxAgeSeconds = settings.workerMaxAgeSeconds;
    return pool;
}

class Supervisor : private WorkerProcesses {
public:
    Supervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
               FrontStarter& fronts, ParentDuties* duties)
        : m_listener(std::move(listener)),
          m_frontWake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          m_settings(settings),
          m_handler(handler),
          m_frontStarter(fronts),
          m_duties(duties),
          m_identities(settings.identitySources),
          m_pool(PoolSettingsOf(settings), *this) {}

    int Run();

private:
    // Workers: the processes behind the pool.
    pid_t Start() override;
    void Retire(pid_t pid) override;
    PoolClock::time_point Now() const override { return Clock::now(); }
    std::string OwnerRecord(const std::string& owner) override { return srv::OwnerRecord(owner); }
    bool FreshWanted() const { return !m_stopping && m_pool.FreshWanted(); }
    void SweepIdle(Clock::time_point now);
    bool Vouched(const std::string& owner);
    // Wants.
    void DispatchWants();
    bool GiveWorker(PoolWorker& pooled, FrontProcess& front, const Want& want);
    void Refuse(const Want& want, int status);
    void ExpireWants();
    void Finish(Worker& worker, int waitStatus);
    // Fronts.
    bool SpawnFront();
    void TopUpFronts();
    void ReadFront(FrontProcess& front);
    void Overdue(const FrontProcess& front, pid_t worker);
    // Processes.
    void ReapChildren();
    void BeginStop();
    void Reload();
    int LiveFronts() const;
    void LogReloadOnceStopped();
    int PollTimeoutMs() const;

    // The child's side.
    void ForgetParentDescriptors(std::vector<int> kept);
    [[noreturn]] void WorkerMain(int control);
    [[noreturn]] void FrontMain(fw::UniqueFd control);

    fw::UniqueFd m_listener;
    fw::UniqueFd m_frontWake;  // shared by the fronts; see FrontStarter
    SupervisorSettings m_settings;
    RequestHandler& m_handler;
    FrontStarter& m_frontStarter;
    ParentDuties* m_duties;
    std::chrono::milliseconds m_dutiesWait = std::chrono::milliseconds::max();
    IdentitySources m_identities;
    SignalPipe m_signals;
    WorkerPool m_pool;
    std::map<pid_t, Worker> m_workers;
    std::map<pid_t, FrontProcess> m_fronts;
    std::deque<Want> m_wants;  // in the order asked
    std::map<std::string, Clock::time_point> m_vouched;  // owners a live link named, until then
    pid_t m_self = -1;
    bool m_stopping = false;
    bool m_childEnded = false;
    Clock::time_point m_nextSweep;
    Clock::time_point m_nextFrontSpawn;  // after a front ended
    // A reload's line, logged once every old front accepts no more (or
    // after a moment at most), so that a client that waits for it reaches
    // the new fronts, which write to the reopened access log.
    std::string m_reloadLine;
    Clock::time_point m_reloadLineBy;
};

pid_t Supervisor::Start() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        common::NoteWorkerStart(false, errno);
        fw::LogLine(std::string("socketpair: ") + std::strerror(errno));
        return -1;
    }
    fw::UniqueFd parentEnd(pair[0]);
    fw::UniqueFd childEnd(pair[1]);
    pid_t pid = ForkChild();
    if (pid < 0) {
        common::NoteWorkerStart(false, errno);
        fw::LogLine(std::string("fork: ") + std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        parentEnd.Reset();
        WorkerMain(childEnd.Release());
    }
    common::NoteWorkerStart(true);
    Worker& worker = m_workers[pid];
    worker.pid = pid;
    worker.control = std::move(parentEnd);
    return pid;
}

// The worker sees its channel to the supervisor end: it finishes the
// request it may be running, tells its front it goes, and ends.
void Supervisor::Retire(pid_t pid) {
    if (auto found = m_workers.find(pid); found != m_workers.end()) {
        found->second.control.Reset();
    }
}

void Supervisor::SweepIdle(Clock::time_point now) {
    if (now < m_nextSweep) {
        return;
    }
    m_nextSweep = now + kSweepInterval;
    m_pool.Sweep(m_identities.Changed());
}

// A live link names the owner. Believed for a few seconds once found, so
// that a growing pool reads the store once (each worker re-admits every
// request's link itself).
bool Supervisor::Vouched(const std::string& owner) {
    Clock::time_point now = Clock::now();
    if (auto found = m_vouched.find(owner); found != m_vouched.end() && now < found->second) {
        return true;
    }
    if (m_settings.ownerHasLiveLink && !m_settings.ownerHasLiveLink(owner)) {
        return false;
    }
    if (m_settings.prepareOwner) {
        m_settings.prepareOwner(owner);
    }
    if (m_vouched.size() >= 4096) {
        m_vouched.clear();
    }
    m_vouched[owner] = now + kVouchedFor;
    return true;
}

void Supervisor::Refuse(const Want& want, int status) {
    auto front = m_fronts.find(want.front);
    if (front == m_fronts.end() || !front->second.control.Valid()) {
        return;
    }
    ControlMessage refused;
    refused.kind = MessageKind::WorkerRefused;
    refused.owner = want.owner;
    refused.status = status;
    SendControl(front->second.control.Get(), refused, false);
}

// A channel between the worker and the front: the worker's end to the
// worker, the front's to the front. The worker is the front's from then
// on, until either closes the channel.
bool Supervisor::GiveWorker(PoolWorker& pooled, FrontProcess& front, const Want& want) {
    Worker& worker = m_workers[pooled.pid];
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        fw::LogLine(std::string("socketpair: ") + std::strerror(errno));
        return false;
    }
    fw::UniqueFd frontEnd(pair[0]);
    fw::UniqueFd workerEnd(pair[1]);
    m_pool.Busy(pooled, want.owner, front.pid);
    ControlMessage attach;
    attach.kind = MessageKind::Attach;
    attach.owner = want.owner;
    attach.fds.push_back(std::move(workerEnd));
    if (!SendControl(worker.control.Get(), attach)) {
        // A worker that died unseen: it is reaped as such.
        kill(pooled.pid, SIGKILL);
        m_pool.Retire(pooled);
        return false;
    }
    worker.front = front.pid;
    ControlMessage given;
    given.kind = MessageKind::WorkerGiven;
    given.id = static_cast<uint64_t>(pooled.pid);
    given.owner = want.owner;
    given.fds.push_back(std::move(frontEnd));
    // Never waiting: a front blocked on asking the supervisor while the
    // supervisor waits for it to read would stop both. A front that takes
    // nothing more loses the worker, which ends when its channel does.
    if (!SendControl(front.control.Get(), given, false)) {
        fw::LogLine("front " + std::to_string(front.pid) + " takes no more messages: a worker is let go");
    }
    return true;
}

void Supervisor::DispatchWants() {
    bool roomAsked = false;
    for (auto it = m_wants.begin(); it != m_wants.end();) {
        auto front = m_fronts.find(it->front);
        if (front == m_fronts.end() || !front->second.control.Valid()) {
            it = m_wants.erase(it);
            continue;
        }
        Role role = RoleFor(it->owner);
        if (role == Role::Owner && !it->vouched) {
            if (!Vouched(it->owner)) {
                fw::LogLine("front " + std::to_string(it->front) + " asked for a worker of " +
                            fw::LogSafe(it->owner) + ", whom no live link names");
                Refuse(*it, kRefusedLink);
                it = m_wants.erase(it);
                continue;
            }
            it->vouched = true;
        }
        PoolWorker* worker = m_pool.Acquire(role, it->owner);
        if (worker != nullptr && GiveWorker(*worker, front->second, *it)) {
            it = m_wants.erase(it);
            continue;
        }
        if (worker == nullptr && !roomAsked) {
            // One at a time: a want that no other worker can make room for
            // (its front holds them all) lets the next one try.
            if (PoolWorker* room = m_pool.RoomFor(role, it->owner, it->front, it->since)) {
                m_pool.Retire(*room);
                roomAsked = true;
            }
        }
        ++it;
    }
}

void Supervisor::ExpireWants() {
    Clock::time_point now = Clock::now();
    for (auto it = m_wants.begin(); it != m_wants.end();) {
        if (now < it->deadline) {
            ++it;
            continue;
        }
        Refuse(*it, kNoneInTime);
        it = m_wants.erase(it);
    }
}

void Supervisor::Finish(Worker& worker, int waitStatus) {
    PoolWorker* pooled = m_pool.Find(worker.pid);
    bool expected = m_stopping || (pooled != nullptr && pooled->retiring);
    bool failed = !WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0;
    if (failed || (!expected && worker.front < 0)) {
        fw::LogLine("worker " + std::to_string(worker.pid) + " ended " + DescribeEnd(waitStatus));
    }
}

bool Supervisor::SpawnFront() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        fw::LogLine(std::string("socketpair: ") + std::strerror(errno));
        return false;
    }
    fw::UniqueFd parentEnd(pair[0]);
    fw::UniqueFd childEnd(pair[1]);
    pid_t pid = ForkChild();
    if (pid < 0) {
        fw::LogLine(std::string("fork: ") + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        parentEnd.Reset();
        FrontMain(std::move(childEnd));
    }
    FrontProcess& front = m_fronts[pid];
    front.pid = pid;
    front.control = std::move(parentEnd);
    return true;
}

void Supervisor::TopUpFronts() {
    while (!m_stopping && LiveFronts() < m_settings.fronts && Clock::now() >= m_nextFrontSpawn) {
        if (!SpawnFront()) {
            m_nextFrontSpawn = Clock::now() + kFrontRespawnDelay;
        }
    }
}

void Supervisor::ReadFront(FrontProcess& front) {
    while (front.control.Valid()) {
        ControlMessage message;
        Received got = ReceiveControl(front.control.Get(), message, false);
        if (got == Received::Nothing) {
            return;
        }
        if (got == Received::Ended) {
            front.control.Reset();
            return;
        }
        if (got != Received::Message) {
            continue;
        }
        if (message.kind == MessageKind::WorkerWanted && m_stopping) {
            Want refused;
            refused.front = front.pid;
            refused.owner = message.owner;
            Refuse(refused, kStopping);  // what waits is answered now, not at its deadline
        } else if (message.kind == MessageKind::WorkerWanted) {
            Want want;
            want.front = front.pid;
            want.owner = message.owner;
            want.linkId = message.linkId;
            want.since = Clock::now();
            want.deadline = want.since + std::chrono::seconds(m_settings.requestTimeoutSeconds);
            m_wants.push_back(std::move(want));
        } else if (message.kind == MessageKind::Overdue) {
            Overdue(front, static_cast<pid_t>(message.id));
        } else if (message.kind == MessageKind::Stopped) {
            front.stopped = true;
        }
    }
}

// Only a worker of that front's: a front cannot end another's.
void Supervisor::Overdue(const FrontProcess& front, pid_t pid) {
    auto found = m_workers.find(pid);
    if (found == m_workers.end() || found->second.front != front.pid) {
        return;
    }
    kill(pid, SIGKILL);
    if (PoolWorker* pooled = m_pool.Find(pid)) {
        m_pool.Retire(*pooled);
    }
}

void Supervisor::ReapChildren() {
    for (;;) {
        int waitStatus = 0;
        pid_t pid = waitpid(-1, &waitStatus, WNOHANG);
        if (pid <= 0) {
            return;
        }
        if (auto worker = m_workers.find(pid); worker != m_workers.end()) {
            Finish(worker->second, waitStatus);
            m_workers.erase(worker);
            m_pool.Remove(pid);
        } else if (auto front = m_fronts.find(pid); front != m_fronts.end()) {
            if ((!m_stopping && !front->second.retiring) || !WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
                fw::LogLine("front " + std::to_string(pid) + " ended " + DescribeEnd(waitStatus));
            }
            common::ForgetFront(pid);
            bool replaced = front->second.retiring;
            m_fronts.erase(front);
            if (!replaced) {
                m_nextFrontSpawn = Clock::now() + kFrontRespawnDelay;
            }
        } else if (m_duties != nullptr) {
            m_duties->ChildEnded(pid, waitStatus);
        }
    }
}

// The fronts finish the requests they hold and end; their workers end with
// their channels.
void Supervisor::BeginStop() {
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    m_listener.Reset();
    for (auto& [pid, front] : m_fronts) {
        kill(pid, SIGTERM);
    }
    for (auto& [pid, pooled] : m_pool.Workers()) {
        if (pooled.Idle()) {
            m_pool.Retire(pooled);
        }
    }
    for (const Want& want : m_wants) {
        Refuse(want, kStopping);
    }
    m_wants.clear();
    fw::LogLine("stopping: waiting for " + std::to_string(m_fronts.size()) + " front(s) to finish");
}

int Supervisor::LiveFronts() const {
    int live = 0;
    for (const auto& [pid, front] : m_fronts) {
        live += front.retiring ? 0 : 1;
    }
    return live;
}

// Settings that change live reach every process through a fork: the fronts
// and workers started under the old ones are replaced, each once its
// requests are over (a front stops accepting, finishes what it holds and
// exits while its successor already accepts).
//
// The line is logged once the old fronts have been told to stop, so that a
// client that waits for it reaches the new settings.
void Supervisor::Reload() {
    std::string line;
    if (m_duties == nullptr || !m_duties->Reload(m_settings, line)) {
        if (!line.empty()) {
            fw::LogLine(line);
        }
        return;
    }
    m_pool.Renew(PoolSettingsOf(m_settings));
    for (auto& [pid, front] : m_fronts) {
        if (!front.retiring) {
            front.retiring = true;
            kill(pid, SIGTERM);
        }
    }
    m_nextFrontSpawn = Clock::now();
    TopUpFronts();
    m_reloadLine = line;
    m_reloadLineBy = Clock::now() + kReloadLineWait;
    LogReloadOnceStopped();
}

void Supervisor::LogReloadOnceStopped() {
    if (m_reloadLine.empty()) {
        return;
    }
    bool accepting = std::any_of(m_fronts.begin(), m_fronts.end(),
                                 [](const auto& front) { return front.second.retiring && !front.second.stopped; });
    if (!accepting || Clock::now() >= m_reloadLineBy) {
        fw::LogLine(m_reloadLine);
        m_reloadLine.clear();
    }
}

int Supervisor::PollTimeoutMs() const {
    if (FreshWanted()) {
        return 0;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    if (!m_stopping && LiveFronts() < m_settings.fronts) {
        wake = std::min(wake, m_nextFrontSpawn);
    }
    if (m_dutiesWait != std::chrono::milliseconds::max()) {
        wake = std::min(wake, now + m_dutiesWait);
    }
    if (!m_reloadLine.empty()) {
        wake = std::min(wake, m_reloadLineBy);
    }
    if (!m_stopping && !m_workers.empty()) {
        wake = std::min(wake, m_nextSweep);  // age, the user database
    }
    // Past it, a waiting want is served when a worker ends.
    for (const Want& want : m_wants) {
        wake = std::min(wake, want.deadline);
        if (want.since + kRebalanceAfterWait > now) {
            wake = std::min(wake, want.since + kRebalanceAfterWait);
        }
    }
    if (wake == Clock::time_point::max()) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

int Supervisor::Run() {
    if (common::Status opened = m_signals.Open(); !opened.Ok()) {
        fw::LogLine(opened.Message());
        return 1;
    }
    if (m_settings.ready) {
        m_settings.ready();
    }
    m_self = getpid();
    fcntl(m_listener.Get(), F_SETFL, fcntl(m_listener.Get(), F_GETFL) | O_NONBLOCK);

    std::vector<pollfd> fds;
    std::vector<pid_t> watchedFronts;
    while (!m_stopping || !m_workers.empty() || !m_fronts.empty()) {
        DispatchWants();
        if (m_duties != nullptr && !m_stopping) {
            m_dutiesWait = m_duties->Tick();
        }
        if (m_stopping) {
            for (auto& [pid, pooled] : m_pool.Workers()) {
                if (pooled.Idle()) {
                    m_pool.Retire(pooled);
                }
            }
        } else {
            TopUpFronts();
            m_pool.TopUpFresh();
            SweepIdle(Clock::now());
        }
        fds.clear();
        watchedFronts.clear();
        fds.push_back({m_signals.ReadFd(), POLLIN, 0});
        for (auto& [pid, front] : m_fronts) {
            if (front.control.Valid()) {
                fds.push_back({front.control.Get(), POLLIN, 0});
                watchedFronts.push_back(pid);
            }
        }
        int ready = poll(fds.data(), fds.size(), PollTimeoutMs());
        if (ready < 0 && errno != EINTR) {
            fw::LogLine(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            for (int signo : m_signals.Take()) {
                if (signo == SIGTERM || signo == SIGINT) {
                    BeginStop();
                } else if (signo == SIGCHLD) {
                    m_childEnded = true;
                } else if (signo == SIGHUP && !m_stopping) {
                    Reload();
                }
            }
        }
        for (size_t i = 0; ready > 0 && i < watchedFronts.size(); ++i) {
            if (fds[1 + i].revents != 0) {
                auto found = m_fronts.find(watchedFronts[i]);
                if (found != m_fronts.end()) {
                    ReadFront(found->second);
                }
            }
        }
        if (m_childEnded) {
            m_childEnded = false;
            ReapChildren();
        }
        ExpireWants();
        LogReloadOnceStopped();
        PublishWorkerPools(m_pool.Workers());
    }
    return 0;
}

// In a child: the supervisor's descriptors are not its business, and closing
// the other workers' and fronts' channels matters, or a peer could wait for
// an end of channel until this child exits. The supervisor's objects let go
// of them (this copy never destroys them), then every descriptor but kept
// is closed.
void Supervisor::ForgetParentDescriptors(std::vector<int> kept) {
    m_listener.Release();
    m_frontWake.Release();
    for (auto& [pid, other] : m_workers) {
        other.control.Release();
    }
    for (auto& [pid, front] : m_fronts) {
        front.control.Release();
    }
    KeepOnlyDescriptors(std::move(kept));
}

// A front keeps the listening socket, the fronts' wake, its channel and the
// access log.
void Supervisor::FrontMain(fw::UniqueFd control) {
    fw::UniqueFd listener(m_listener.Get());
    fw::UniqueFd wake(m_frontWake.Get());
    ForgetParentDescriptors({listener.Get(), wake.Get(), control.Get(), m_settings.accessLogFd});
    if (!KeepParent(m_self)) {
        _exit(0);
    }
    prctl(PR_SET_NAME, kFrontProcessName);
    int status = m_frontStarter.RunFront(std::move(listener), std::move(control), std::move(wake));
    _exit(status);
}

// A worker keeps its channel alone; its front's channel comes over it.
void Supervisor::WorkerMain(int control) {
    ForgetParentDescriptors({control});
    RunWorker(control, m_self, m_handler, m_settings.workerRequests);
}

}  // namespace

int RunSupervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
                  FrontStarter& fronts, ParentDuties* duties) {
    Supervisor supervisor(std::move(listener), settings, handler, fronts, duties);
    return supervisor.Run();
}

}  // namespace srv
