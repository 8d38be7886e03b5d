#include "supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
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
#include "platform/framework/host_reply.h"
#include "platform/server/access_log.h"
#include "platform/server/child_process.h"
#include "platform/server/control_message.h"
#include "platform/server/http_exchange.h"
#include "platform/server/metrics.h"
#include "platform/server/worker_main.h"
#include "platform/server/worker_pool.h"

namespace srv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// Work still queued this long is looked at again: a worker may be retired
// to make room for it (WorkerPool::RoomFor).
constexpr auto kRebalanceAfterWait = std::chrono::milliseconds(20);
// After the supervisor's own reply the client may still be sending: its
// bytes are taken for a moment so that closing does not reset the
// connection under the reply.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1u << 20;
constexpr auto kFrontRespawnDelay = std::chrono::seconds(1);
constexpr auto kVouchedFor = std::chrono::seconds(5);

// One request from the front's hand-over to the end of its reply.
struct Request {
    fw::UniqueFd connection;  // to answer for a worker that failed, and to give back
    fw::UniqueFd payload;     // the parsed request, until a worker takes it
    std::string owner;        // whose worker runs it; empty: one without a link
    pid_t front = -1;
    uint64_t frontId = 0;     // the front's name for it
    std::string client;
    std::string api;
    AccessRequest access;
    bool head = false;
    bool ownerVouched = false;  // a live link names the owner
    bool sending = false;
    bool done = false;
    int status = 0;
    uint64_t bytes = 0;
    Clock::time_point started;
    Clock::time_point deadline;
    Clock::time_point finished;
    Clock::time_point queued;  // when it began to wait for a worker
};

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
    std::unique_ptr<Request> request;  // busy while set
    bool killed = false;
};

struct FrontProcess {
    pid_t pid = -1;
    fw::UniqueFd control;
    bool retiring = false;  // told to stop after a reload; a new one takes its place
};

struct Lingering {
    fw::UniqueFd connection;
    Clock::time_point until;
    size_t discarded = 0;
};

// The supervisor's own replies are small and go to a fresh socket buffer;
// it waits a moment at most, since it serves every other request too.
void SendWithoutBlocking(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{fd, POLLOUT, 0};
            if (poll(&wait, 1, 100) > 0) {
                continue;
            }
        }
        if (sent <= 0) {
            return;
        }
        done += static_cast<size_t>(sent);
    }
}

// Discards what the client sent without copying it: the supervisor's memory
// is what every new worker starts from, and must hold no visitor's request.
// False once the client has closed or the connection failed.
bool DiscardReceived(int fd, size_t& discarded) {
    for (;;) {
        ssize_t got = recv(fd, nullptr, 65536, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (got <= 0) {
            return false;
        }
        discarded += static_cast<size_t>(got);
        if (discarded >= kLingerBytes) {
            return false;
        }
    }
}

PoolSettings PoolSettingsOf(const SupervisorSettings& settings) {
    PoolSettings pool;
    pool.maxChildren = settings.maxChildren;
    pool.prefork = settings.prefork;
    pool.workerIdleSeconds = settings.workerIdleSeconds;
    pool.workerMaxAgeSeconds = settings.workerMaxAgeSeconds;
    pool.idleWorkersPerOwner = settings.idleWorkersPerOwner;
    pool.idleWorkers = settings.idleWorkers;
    return pool;
}

class Supervisor : private WorkerProcesses {
public:
    Supervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
               FrontStarter& fronts, ParentDuties* duties)
        : m_listener(std::move(listener)),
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
    bool Give(PoolWorker& pooled, std::unique_ptr<Request>& request);
    bool FreshWanted() const { return !m_stopping && m_pool.FreshWanted(); }
    void SweepIdle(Clock::time_point now);
    void DispatchQueued();
    bool Vouched(const std::string& owner);
    bool HasIdleWorkerOf(const std::string& owner) const;
    void ReadWorker(Worker& worker);
    void HandleWorkerMessage(Worker& worker, ControlMessage& message);
    void EndRequest(Worker& worker, bool last);
    void Finish(Worker& worker, int waitStatus);
    // Fronts.
    bool SpawnFront();
    void TopUpFronts();
    void ReadFront(FrontProcess& front);
    void TakeJob(FrontProcess& front, ControlMessage& job);
    void GiveBack(Request& request, fw::UniqueFd connection);
    // Requests and processes.
    enum class Answer { Failed, TimedOut, RefusedLink };
    void AnswerFor(Request& request, Answer answer);
    void Linger(fw::UniqueFd connection);
    void DrainLingering(const std::vector<pollfd>& fds, size_t first);
    void ReapChildren();
    void EnforceDeadlines();
    void BeginStop();
    void Reload();
    int LiveFronts() const;
    int PollTimeoutMs() const;
    void LogRequest(const Request& request);

    // The child's side.
    void ForgetParentDescriptors(std::vector<int> kept);
    [[noreturn]] void WorkerMain(int control);
    [[noreturn]] void FrontMain(fw::UniqueFd control);

    fw::UniqueFd m_listener;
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
    std::deque<std::unique_ptr<Request>> m_queued;  // waiting for a worker of their kind
    std::vector<Lingering> m_lingering;
    std::map<std::string, Clock::time_point> m_vouched;  // owners a live link named, until then
    pid_t m_self = -1;
    bool m_stopping = false;
    bool m_childEnded = false;
    Clock::time_point m_nextSweep;
    Clock::time_point m_nextFrontSpawn;  // after a front ended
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

// The worker reads the end of its channel and exits.
void Supervisor::Retire(pid_t pid) {
    if (auto found = m_workers.find(pid); found != m_workers.end()) {
        found->second.control.Reset();
    }
}

// Sends the request to the worker, which then owns it. False, with the
// request still the caller's, when the worker turned out to be gone.
bool Supervisor::Give(PoolWorker& pooled, std::unique_ptr<Request>& request) {
    Worker& worker = m_workers[pooled.pid];
    ControlMessage serve;
    serve.kind = MessageKind::Serve;
    serve.owner = request->owner;
    serve.head = request->head;
    serve.fds.push_back(fw::UniqueFd(fcntl(request->connection.Get(), F_DUPFD_CLOEXEC, 3)));
    serve.fds.push_back(std::move(request->payload));
    if (!serve.fds[0].Valid() || !SendControl(worker.control.Get(), serve)) {
        request->payload = std::move(serve.fds[1]);
        // A worker that died unseen: it is reaped as such.
        kill(pooled.pid, SIGKILL);
        m_pool.Retire(pooled);
        return false;
    }
    m_pool.Busy(pooled, request->owner);
    worker.request = std::move(request);
    return true;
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
bool Supervisor::HasIdleWorkerOf(const std::string& owner) const {
    for (const auto& [pid, pooled] : m_pool.Workers()) {
        if (pooled.Idle() && pooled.role == Role::Owner && pooled.owner == owner) {
            return true;
        }
    }
    return false;
}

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

void Supervisor::DispatchQueued() {
    bool roomAsked = false;
    for (auto it = m_queued.begin(); it != m_queued.end();) {
        Role role = RoleFor((*it)->owner);
        if (role == Role::Owner && !(*it)->ownerVouched && !HasIdleWorkerOf((*it)->owner)) {
            if (!Vouched((*it)->owner)) {
                fw::LogLine("front " + std::to_string((*it)->front) + " asked for a worker of " +
                            fw::LogSafe((*it)->owner) + ", whom no live link names");
                AnswerFor(**it, Answer::RefusedLink);
                (*it)->finished = Clock::now();
                LogRequest(**it);
                it = m_queued.erase(it);
                continue;
            }
            (*it)->ownerVouched = true;
        }
        PoolWorker* worker = m_pool.Acquire(role, (*it)->owner);
        if (worker != nullptr && Give(*worker, *it)) {
            it = m_queued.erase(it);
            continue;
        }
        if (worker == nullptr && !roomAsked) {
            if (PoolWorker* room = m_pool.RoomFor(role, (*it)->owner, (*it)->queued)) {
                m_pool.Retire(*room);
            }
            roomAsked = true;
        }
        ++it;
    }
}

void Supervisor::ReadWorker(Worker& worker) {
    while (worker.control.Valid()) {
        ControlMessage message;
        Received got = ReceiveControl(worker.control.Get(), message, false);
        if (got == Received::Nothing) {
            return;
        }
        if (got == Received::Ended) {
            if (PoolWorker* pooled = m_pool.Find(worker.pid)) {
                m_pool.Retire(*pooled);  // it is ending
            }
            worker.control.Reset();
            return;
        }
        if (got == Received::Message) {
            HandleWorkerMessage(worker, message);
        }
    }
}

void Supervisor::HandleWorkerMessage(Worker& worker, ControlMessage& message) {
    if (!worker.request) {
        return;  // nothing asked of it: a worker that talks out of turn is not listened to
    }
    Request& request = *worker.request;
    if (message.kind == MessageKind::Sending) {
        request.sending = true;
        request.status = message.status;
        request.connection.Reset();  // the supervisor has nothing more to say on it
    } else if (message.kind == MessageKind::Done) {
        request.done = true;
        request.bytes = message.bytes;
        request.finished = Clock::now();
        LogRequest(request);
        fw::UniqueFd back;
        if (message.keepOpen && message.fds.size() == 1) {
            back = std::move(message.fds[0]);
        }
        GiveBack(request, std::move(back));
        EndRequest(worker, message.last);
    }
}

void Supervisor::EndRequest(Worker& worker, bool last) {
    worker.request.reset();
    if (PoolWorker* pooled = m_pool.Find(worker.pid)) {
        m_pool.Done(*pooled, last || m_stopping);
    }
}

// The front learns that its request is over: with the connection, to read
// the client's next request from, or without it, closed.
void Supervisor::GiveBack(Request& request, fw::UniqueFd connection) {
    auto front = m_fronts.find(request.front);
    if (front == m_fronts.end() || !front->second.control.Valid()) {
        return;
    }
    ControlMessage message;
    message.id = request.frontId;
    message.kind = connection.Valid() ? MessageKind::Resume : MessageKind::Closed;
    if (connection.Valid()) {
        message.fds.push_back(std::move(connection));
    }
    // Never waiting: a front blocked on handing the supervisor a request
    // while the supervisor waits for it to read would stop both.
    if (!SendControl(front->second.control.Get(), message, false)) {
        fw::LogLine("front " + std::to_string(front->first) + " takes no more messages: a connection is closed");
    }
    request.front = -1;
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
        if (got == Received::Message && message.kind == MessageKind::Job) {
            TakeJob(front, message);
        }
    }
}

void Supervisor::TakeJob(FrontProcess& front, ControlMessage& job) {
    auto request = std::make_unique<Request>();
    request->front = front.pid;
    request->frontId = job.id;
    if (job.fds.size() != 2) {
        fw::LogLine("front " + std::to_string(front.pid) + " handed over a request without its descriptors");
        GiveBack(*request, fw::UniqueFd());
        return;
    }
    request->connection = std::move(job.fds[0]);
    request->payload = std::move(job.fds[1]);
    request->owner = job.owner;
    request->client = job.client;
    request->api = job.api;
    request->access = UnpackAccessRequest(job.access);
    request->head = job.head;
    request->started = Clock::now();
    request->queued = request->started;
    request->deadline = request->started + std::chrono::seconds(m_settings.requestTimeoutSeconds);
    m_queued.push_back(std::move(request));
}

// 500, 504 past the deadline, or the refusal of a link (403, 407).
void Supervisor::AnswerFor(Request& request, Answer answer) {
    if (request.connection.Valid()) {
        fw::Reply reply = fw::EnvelopeReply(answer == Answer::RefusedLink ? 407 : fw::kCodeUnknownError);
        if (answer == Answer::TimedOut) {
            reply.status = 504;
            reply.reason = fw::ReasonPhrase(504);
        }
        request.status = reply.status;
        request.bytes = request.head ? 0 : reply.body.size();
        SendWithoutBlocking(request.connection.Get(), SerializeHttpReply(reply, request.head));
        shutdown(request.connection.Get(), SHUT_WR);
        Linger(std::move(request.connection));
    }
    GiveBack(request, fw::UniqueFd());
}

void Supervisor::Linger(fw::UniqueFd connection) {
    if (connection.Valid()) {
        m_lingering.push_back({std::move(connection), Clock::now() + kLinger, 0});
    }
}

// fds[first...] were polled for the entries that lingered then, in order;
// entries added since are after them.
void Supervisor::DrainLingering(const std::vector<pollfd>& fds, size_t first) {
    Clock::time_point now = Clock::now();
    std::vector<Lingering> kept;
    kept.reserve(m_lingering.size());
    for (size_t i = 0; i < m_lingering.size(); ++i) {
        Lingering& entry = m_lingering[i];
        size_t slot = first + i;
        bool ready = slot < fds.size() && fds[slot].fd == entry.connection.Get() && fds[slot].revents != 0;
        if ((ready && !DiscardReceived(entry.connection.Get(), entry.discarded)) || now >= entry.until) {
            continue;  // closed as it goes out of scope
        }
        kept.push_back(std::move(entry));
    }
    m_lingering.swap(kept);
}

void Supervisor::Finish(Worker& worker, int waitStatus) {
    if (!worker.request) {
        PoolWorker* pooled = m_pool.Find(worker.pid);
        if (!m_stopping && pooled != nullptr && !pooled->retiring) {
            fw::LogLine("idle worker " + std::to_string(worker.pid) + " ended " + DescribeEnd(waitStatus));
        }
        return;
    }
    ReadWorker(worker);
    if (!worker.request) {
        return;  // it finished its request before it ended
    }
    Request& request = *worker.request;
    bool failed = !WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0;
    if (worker.killed) {
        fw::LogLine("worker " + std::to_string(worker.pid) + " for API " + fw::LogSafe(request.api) +
                    " outlived its deadline of " + std::to_string(m_settings.requestTimeoutSeconds) + " s");
    } else if (failed) {
        fw::LogLine("worker " + std::to_string(worker.pid) + " for API " + fw::LogSafe(request.api) + " ended " +
                    DescribeEnd(waitStatus));
    }
    if (!request.sending) {
        AnswerFor(request, worker.killed ? Answer::TimedOut : Answer::Failed);
    } else {
        GiveBack(request, fw::UniqueFd());
    }
    request.finished = Clock::now();
    if (request.status != 0 || !request.done) {
        LogRequest(request);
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

void Supervisor::EnforceDeadlines() {
    Clock::time_point now = Clock::now();
    for (auto& [pid, worker] : m_workers) {
        if (worker.request && !worker.killed && now >= worker.request->deadline) {
            kill(pid, SIGKILL);
            worker.killed = true;
        }
    }
    for (auto it = m_queued.begin(); it != m_queued.end();) {
        if (now < (*it)->deadline) {
            ++it;
            continue;
        }
        AnswerFor(**it, Answer::TimedOut);
        (*it)->finished = now;
        LogRequest(**it);
        it = m_queued.erase(it);
    }
}

void Supervisor::BeginStop() {
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    m_listener.Reset();
    for (auto& [pid, front] : m_fronts) {
        kill(pid, SIGTERM);
    }
    int busy = 0;
    for (auto& [pid, pooled] : m_pool.Workers()) {
        if (pooled.Idle()) {
            m_pool.Retire(pooled);
        }
        busy += pooled.busy ? 1 : 0;
    }
    fw::LogLine("stopping: waiting for " + std::to_string(busy) + " request(s) in progress");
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
    fw::LogLine(line);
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
    for (const auto& [pid, worker] : m_workers) {
        if (worker.request && !worker.killed) {
            wake = std::min(wake, worker.request->deadline);
        }
    }
    for (const auto& [pid, pooled] : m_pool.Workers()) {
        if (pooled.role != Role::Fresh && !m_stopping) {
            wake = std::min(wake, m_nextSweep);  // idle bounds, age, the user database
        }
    }
    // Past it, waiting work is served when a worker frees up or ends.
    for (const auto& request : m_queued) {
        wake = std::min(wake, request->deadline);
        if (request->queued + kRebalanceAfterWait > now) {
            wake = std::min(wake, request->queued + kRebalanceAfterWait);
        }
    }
    for (const Lingering& entry : m_lingering) {
        wake = std::min(wake, entry.until);
    }
    if (wake == Clock::time_point::max()) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

void Supervisor::LogRequest(const Request& request) {
    AccessEntry entry;
    entry.client = request.client;
    entry.api = request.api;
    entry.request = request.access;
    entry.status = request.status;
    entry.bytes = request.bytes;
    entry.milliseconds = std::chrono::duration<double, std::milli>(request.finished - request.started).count();
    WriteAccessLine(m_settings.accessLogFd, entry);
    CountAccess(entry);
}

int Supervisor::Run() {
    std::string error;
    if (!m_signals.Open(error)) {
        fw::LogLine(error);
        return 1;
    }
    m_self = getpid();
    fcntl(m_listener.Get(), F_SETFL, fcntl(m_listener.Get(), F_GETFL) | O_NONBLOCK);

    std::vector<pollfd> fds;
    std::vector<pid_t> watchedWorkers;
    std::vector<pid_t> watchedFronts;
    while (!m_stopping || !m_workers.empty() || !m_fronts.empty() || !m_queued.empty() || !m_lingering.empty()) {
        DispatchQueued();
        if (m_duties != nullptr && !m_stopping) {
            m_dutiesWait = m_duties->Tick();
        }
        if (m_stopping) {
            for (auto& [pid, pooled] : m_pool.Workers()) {
                if (pooled.Idle() && m_queued.empty()) {
                    m_pool.Retire(pooled);
                }
            }
        } else {
            TopUpFronts();
            m_pool.TopUpFresh();
            SweepIdle(Clock::now());
        }
        fds.clear();
        watchedWorkers.clear();
        watchedFronts.clear();
        fds.push_back({m_signals.ReadFd(), POLLIN, 0});
        for (auto& [pid, front] : m_fronts) {
            if (front.control.Valid()) {
                fds.push_back({front.control.Get(), POLLIN, 0});
                watchedFronts.push_back(pid);
            }
        }
        size_t workersFirst = fds.size();
        for (auto& [pid, worker] : m_workers) {
            if (worker.request && worker.control.Valid()) {
                fds.push_back({worker.control.Get(), POLLIN, 0});
                watchedWorkers.push_back(pid);
            }
        }
        size_t lingeringFirst = fds.size();
        for (const Lingering& entry : m_lingering) {
            fds.push_back({entry.connection.Get(), POLLIN, 0});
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
        for (size_t i = 0; ready > 0 && i < watchedWorkers.size(); ++i) {
            if (fds[workersFirst + i].revents != 0) {
                auto found = m_workers.find(watchedWorkers[i]);
                if (found != m_workers.end()) {
                    ReadWorker(found->second);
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
        DrainLingering(fds, lingeringFirst);
        if (m_childEnded) {
            m_childEnded = false;
            ReapChildren();
        }
        EnforceDeadlines();
        PublishWorkerPools(m_pool.Workers());
    }
    return 0;
}

// In a child: the supervisor's descriptors are not its business, and closing
// other requests' connections matters, or a client could wait for the end
// of its reply until this child exits. The supervisor's objects let go of
// them (this copy never destroys them), then every descriptor but kept is
// closed.
void Supervisor::ForgetParentDescriptors(std::vector<int> kept) {
    m_listener.Release();
    for (auto& [pid, other] : m_workers) {
        other.control.Release();
        if (other.request) {
            other.request->connection.Release();
            other.request->payload.Release();
        }
    }
    for (auto& [pid, front] : m_fronts) {
        front.control.Release();
    }
    for (auto& request : m_queued) {
        request->connection.Release();
        request->payload.Release();
    }
    for (Lingering& entry : m_lingering) {
        entry.connection.Release();
    }
    KeepOnlyDescriptors(std::move(kept));
}

// A front keeps the listening socket, its channel and the access log.
void Supervisor::FrontMain(fw::UniqueFd control) {
    fw::UniqueFd listener(m_listener.Get());
    ForgetParentDescriptors({listener.Get(), control.Get(), m_settings.accessLogFd});
    if (!KeepParent(m_self)) {
        _exit(0);
    }
    prctl(PR_SET_NAME, kFrontProcessName);
    int status = m_frontStarter.RunFront(std::move(listener), std::move(control));
    _exit(status);
}

// A worker keeps its channel alone.
void Supervisor::WorkerMain(int control) {
    ForgetParentDescriptors({control});
    RunWorker(control, m_self, m_handler, m_settings.workerRequests);
}

}  // namespace

void WorkerChannel::Sending(int status) {
    ControlMessage message;
    message.kind = MessageKind::Sending;
    message.status = status;
    SendControl(m_fd, message);
}

void WorkerChannel::Done(uint64_t bodyBytes, bool last, fw::UniqueFd connection) {
    ControlMessage message;
    message.kind = MessageKind::Done;
    message.bytes = bodyBytes;
    message.last = last;
    message.keepOpen = connection.Valid();
    if (connection.Valid()) {
        message.fds.push_back(std::move(connection));
    }
    SendControl(m_fd, message);
}

int RunSupervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
                  FrontStarter& fronts, ParentDuties* duties) {
    Supervisor supervisor(std::move(listener), settings, handler, fronts, duties);
    return supervisor.Run();
}

}  // namespace srv
