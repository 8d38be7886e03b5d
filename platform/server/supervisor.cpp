#include "supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/framework/host_log.h"
#include "platform/framework/host_reply.h"
#include "platform/server/client_address.h"
#include "platform/server/http_exchange.h"

namespace srv {
namespace {

using Clock = std::chrono::steady_clock;

// An idle worker beyond the idle bounds is kept this long, so that a steady
// load, whose workers are idle for moments between requests, forks nothing.
constexpr auto kIdleGrace = std::chrono::seconds(1);
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// At the bound, a request that no idle worker can take ends an idle worker
// of another owner (or role) to make room: one idle that long is not needed
// where it is, and a request that has waited that long must not wait on.
constexpr auto kSpareAfterIdle = kIdleGrace;
constexpr auto kRebalanceAfterWait = std::chrono::milliseconds(20);
// After a reply the client may still be sending (a refused body, the rest
// of its request): its bytes are taken for a moment so that closing does
// not reset the connection under the reply.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1u << 20;

// The write end of the self-pipe: a signal handler can reach nothing else.
int g_signalPipe = -1;

void OnSignal(int signo) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = write(g_signalPipe, &byte, 1);
    (void)ignored;
    errno = saved;
}

void SetHandler(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// One request from its accept to the end of its reply; it moves from the
// worker that read it to the worker of its link's owner.
struct Request {
    fw::UniqueFd connection;  // the parent's copy, to answer for a worker that failed
    fw::UniqueFd payload;     // once routed: the request and its admission
    std::string owner;        // once routed: whose worker runs it
    std::string peer;
    std::string client;  // as the worker found it; the peer until then
    std::string api;
    bool head = false;
    bool sending = false;
    bool done = false;
    int status = 0;
    uint64_t bytes = 0;
    Clock::time_point started;
    Clock::time_point deadline;
    Clock::time_point finished;
    Clock::time_point queued;  // when it began to wait for its owner's worker
};

// Fresh: has served nothing and may become either of the others. Reader:
// is given connections, never changes identity. Owner: runs the requests
// routed to one link owner, as that owner.
enum class Role { Fresh, Reader, Owner };

struct Worker {
    pid_t pid = -1;
    fw::UniqueFd control;
    Role role = Role::Fresh;
    std::string owner;
    std::unique_ptr<Request> request;  // busy while set
    bool retiring = false;             // given nothing more; ends on its own
    bool killed = false;
    uint64_t generation = 0;           // of the settings it was forked with
    Clock::time_point idleSince;

    bool Idle() const { return !request && !retiring; }
    // What an idle worker counts against in the per-owner bound.
    const std::string& Key() const { return owner; }
};

struct Lingering {
    fw::UniqueFd connection;
    Clock::time_point until;
    size_t discarded = 0;
};

std::string AccessTime() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    char full[48];
    std::snprintf(full, sizeof(full), "%s.%03dZ", text, static_cast<int>(millis));
    return full;
}

std::string PeerText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    }
    std::string canonical = CanonicalAddress(text);
    return canonical.empty() ? std::string(text) : canonical;
}

std::string DescribeEnd(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        return std::string("by signal ") + std::to_string(WTERMSIG(waitStatus)) + " (" +
               strsignal(WTERMSIG(waitStatus)) + ")";
    }
    return "with status " + std::to_string(WEXITSTATUS(waitStatus));
}

// The parent's own replies are small and go to a fresh socket buffer; it
// waits a moment at most, since it serves every other connection too.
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

// Discards what the client sent without copying it: the parent's memory is
// what every new worker starts from, and must hold no visitor's request.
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

struct Job {
    char kind = 0;  // 'C' a connection, 'K' a routed request
    std::string peer;
    fw::UniqueFd connection;
    fw::UniqueFd payload;
};

// A job or a worker's message: kind and text, with up to two descriptors.
bool SendMessage(int control, const std::string& text, const int* fds, size_t count) {
    char space[CMSG_SPACE(2 * sizeof(int))] = {};
    iovec vector{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (count > 0) {
        message.msg_control = space;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    ssize_t sent;
    do {
        sent = sendmsg(control, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(text.size());
}

// got: bytes of text, 0 at the end of the channel, -1 with errno (EAGAIN
// when flags has MSG_DONTWAIT and nothing is there).
ssize_t ReceiveMessage(int control, std::string& text, std::vector<fw::UniqueFd>& fds, int flags) {
    char buffer[1024];
    char space[CMSG_SPACE(2 * sizeof(int))];
    iovec vector{buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof(space);
    ssize_t got;
    do {
        got = recvmsg(control, &message, flags | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    fds.clear();
    for (cmsghdr* header = got >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                fds.emplace_back(fd);
            }
        }
    }
    if (got > 0) {
        text.assign(buffer, static_cast<size_t>(got));
    }
    return got;
}

class Supervisor {
public:
    Supervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
               ParentDuties* duties)
        : m_listener(std::move(listener)), m_settings(settings), m_handler(handler), m_duties(duties) {}

    int Run();

private:
    // The parent's side.
    Worker* Spawn();
    int Count() const { return static_cast<int>(m_workers.size()); }
    Worker* IdleWorker(Role role, const std::string& owner);
    Worker* Acquire(Role role, const std::string& owner);
    Worker* RoomFor(Role role, const std::string& owner, Clock::time_point waitingSince);
    bool CanTakeConnection();
    bool Give(Worker& worker, std::unique_ptr<Request>& request);
    void Retire(Worker& worker);
    bool FreshWanted() const;
    void TopUpFresh();
    void SweepIdle(Clock::time_point now);
    void AcceptConnections();
    void HandOff(fw::UniqueFd connection, const std::string& peer);
    void DispatchRouted();
    void ReadControl(Worker& worker);
    void HandleMessage(Worker& worker, const std::string& message, std::vector<fw::UniqueFd>& fds);
    void EndRequest(Worker& worker, bool last);
    void ReapWorkers();
    void Finish(Worker& worker, int waitStatus);
    void AnswerFor(Request& request, bool timedOut);
    void Linger(fw::UniqueFd connection);
    void DrainLingering(const std::vector<pollfd>& fds, size_t first);
    void EnforceDeadlines();
    void BeginStop();
    void Reload();
    int PollTimeoutMs() const;
    void LogRequest(const Request& request);

    // The worker's side.
    [[noreturn]] void WorkerMain(int control);
    void CloseParentDescriptors();

    fw::UniqueFd m_listener;
    SupervisorSettings m_settings;
    RequestHandler& m_handler;
    ParentDuties* m_duties;
    // Moves at each reload: workers of an older one are replaced.
    uint64_t m_generation = 0;
    std::chrono::milliseconds m_dutiesWait = std::chrono::milliseconds::max();
    fw::UniqueFd m_signalRead;
    fw::UniqueFd m_signalWrite;
    std::map<pid_t, Worker> m_workers;
    std::deque<std::unique_ptr<Request>> m_routed;  // waiting for a worker of their owner
    std::vector<Lingering> m_lingering;
    pid_t m_self = -1;
    bool m_stopping = false;
    bool m_childEnded = false;
    // Connections wait in the listener's queue for a worker to read them.
    bool m_connectionsWaiting = false;
    Clock::time_point m_connectionsWaitingSince;
    Clock::time_point m_nextSweep;
    Clock::time_point m_nextSpawn;  // after a failed fork
};

Worker* Supervisor::Spawn() {
    if (Count() >= m_settings.maxChildren) {
        return nullptr;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        fw::LogLine(std::string("socketpair: ") + std::strerror(errno));
        return nullptr;
    }
    fw::UniqueFd parentEnd(pair[0]);
    fw::UniqueFd childEnd(pair[1]);
    pid_t pid = fork();
    if (pid < 0) {
        fw::LogLine(std::string("fork: ") + std::strerror(errno));
        return nullptr;
    }
    if (pid == 0) {
        parentEnd.Reset();
        WorkerMain(childEnd.Release());
    }
    Worker& worker = m_workers[pid];
    worker.pid = pid;
    worker.generation = m_generation;
    worker.control = std::move(parentEnd);
    worker.idleSince = Clock::now();
    return &worker;
}

Worker* Supervisor::IdleWorker(Role role, const std::string& owner) {
    Worker* best = nullptr;
    for (auto& [pid, worker] : m_workers) {
        if (worker.Idle() && worker.role == role && (role != Role::Owner || worker.owner == owner) &&
            (best == nullptr || worker.idleSince > best->idleSince)) {
            best = &worker;  // the most recently used: its memory is warm
        }
    }
    return best;
}

Worker* Supervisor::Acquire(Role role, const std::string& owner) {
    if (Worker* same = IdleWorker(role, owner)) {
        return same;
    }
    if (Worker* fresh = IdleWorker(Role::Fresh, std::string())) {
        return fresh;
    }
    return Spawn();
}

// At the bound, for work of role (and owner) waiting since then: the idle
// worker that has waited longest among those that cannot take it, to be
// ended so that a fresh one can be forked. None while a worker can still be
// forked, or one is already on its way out, or none is idle, or neither has
// waited long enough for it to be worth a fork.
Worker* Supervisor::RoomFor(Role role, const std::string& owner, Clock::time_point waitingSince) {
    if (Count() < m_settings.maxChildren) {
        return nullptr;
    }
    Worker* oldest = nullptr;
    for (auto& [pid, worker] : m_workers) {
        if (worker.retiring && !worker.request) {
            return nullptr;
        }
        bool matches = worker.role == role && (role != Role::Owner || worker.owner == owner);
        if (worker.Idle() && !matches && (oldest == nullptr || worker.idleSince < oldest->idleSince)) {
            oldest = &worker;
        }
    }
    Clock::time_point now = Clock::now();
    if (oldest == nullptr || (now - oldest->idleSince < kSpareAfterIdle && now - waitingSince < kRebalanceAfterWait)) {
        return nullptr;
    }
    return oldest;
}

bool Supervisor::CanTakeConnection() {
    return IdleWorker(Role::Reader, std::string()) != nullptr || IdleWorker(Role::Fresh, std::string()) != nullptr ||
           Count() < m_settings.maxChildren;
}

// Sends the request to the worker, which then owns it. False, with the
// request still the caller's, when the worker turned out to be gone.
bool Supervisor::Give(Worker& worker, std::unique_ptr<Request>& request) {
    bool routed = request->payload.Valid();
    int fds[2] = {request->connection.Get(), request->payload.Get()};
    std::string job = std::string(routed ? "K" : "C") + request->peer;
    if (!SendMessage(worker.control.Get(), job, fds, routed ? 2 : 1)) {
        // A worker that died unseen: it is reaped as such.
        kill(worker.pid, SIGKILL);
        worker.retiring = true;
        return false;
    }
    request->payload.Reset();
    worker.role = routed ? Role::Owner : Role::Reader;
    if (routed) {
        worker.owner = request->owner;
    }
    worker.request = std::move(request);
    return true;
}

// The worker reads the end of its channel and exits.
void Supervisor::Retire(Worker& worker) {
    worker.retiring = true;
    worker.control.Reset();
}

bool Supervisor::FreshWanted() const {
    int fresh = 0;
    for (const auto& [pid, worker] : m_workers) {
        fresh += worker.Idle() && worker.role == Role::Fresh ? 1 : 0;
    }
    return !m_stopping && fresh < m_settings.prefork && Count() < m_settings.maxChildren &&
           Clock::now() >= m_nextSpawn;
}

// One at a time: a fork holds up the loop for a couple of milliseconds, and
// the requests in progress go first.
void Supervisor::TopUpFresh() {
    if (FreshWanted() && Spawn() == nullptr) {
        m_nextSpawn = Clock::now() + std::chrono::seconds(1);
    }
}

void Supervisor::SweepIdle(Clock::time_point now) {
    if (now < m_nextSweep) {
        return;
    }
    m_nextSweep = now + kSweepInterval;
    std::vector<Worker*> idle;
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
    std::sort(idle.begin(), idle.end(), [](const Worker* a, const Worker* b) { return a->idleSince > b->idleSince; });
    std::map<std::string, int> perOwner;
    int kept = 0;
    for (Worker* worker : idle) {
        bool withinBounds = ++perOwner[worker->Key()] <= m_settings.idleWorkersPerOwner && kept < m_settings.idleWorkers;
        if (withinBounds || now - worker->idleSince < kIdleGrace) {
            ++kept;
        } else {
            Retire(*worker);
        }
    }
}

void Supervisor::AcceptConnections() {
    while (CanTakeConnection()) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        int fd = accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                fw::LogLine(std::string("accept: ") + std::strerror(errno));
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_connectionsWaiting = false;
            }
            return;
        }
        HandOff(fw::UniqueFd(fd), PeerText(address));
    }
    pollfd more{m_listener.Get(), POLLIN, 0};
    if (!m_connectionsWaiting && poll(&more, 1, 0) > 0) {
        m_connectionsWaiting = true;
        m_connectionsWaitingSince = Clock::now();
    }
}

void Supervisor::HandOff(fw::UniqueFd connection, const std::string& peer) {
    auto request = std::make_unique<Request>();
    // Never O_NONBLOCK on this copy: the flag belongs to the socket, and the
    // worker's reads would stop waiting for the request.
    request->connection = std::move(connection);
    request->peer = peer;
    request->started = Clock::now();
    request->deadline = request->started + std::chrono::seconds(m_settings.requestTimeoutSeconds);
    for (int attempt = 0; attempt < 3; ++attempt) {
        Worker* worker = Acquire(Role::Reader, std::string());
        if (worker == nullptr) {
            break;
        }
        if (Give(*worker, request)) {
            return;
        }
    }
    SendWithoutBlocking(request->connection.Get(), SerializeHttpReply(fw::StatusReply(503), false));
    Linger(std::move(request->connection));
}

void Supervisor::DispatchRouted() {
    bool roomAsked = false;
    for (auto it = m_routed.begin(); it != m_routed.end();) {
        Worker* worker = Acquire(Role::Owner, (*it)->owner);
        if (worker != nullptr && Give(*worker, *it)) {
            it = m_routed.erase(it);
            continue;
        }
        if (worker == nullptr && !roomAsked) {
            if (Worker* room = RoomFor(Role::Owner, (*it)->owner, (*it)->queued)) {
                Retire(*room);
            }
            roomAsked = true;
        }
        ++it;
    }
}

void Supervisor::ReadControl(Worker& worker) {
    std::string message;
    std::vector<fw::UniqueFd> fds;
    while (worker.control.Valid()) {
        ssize_t got = ReceiveMessage(worker.control.Get(), message, fds, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (got <= 0) {
            worker.retiring = true;  // it is ending
            worker.control.Reset();
            return;
        }
        HandleMessage(worker, message, fds);
    }
}

void Supervisor::HandleMessage(Worker& worker, const std::string& message, std::vector<fw::UniqueFd>& fds) {
    if (!worker.request) {
        return;  // nothing asked of it: a worker that talks out of turn is not listened to
    }
    Request& request = *worker.request;
    char kind = message[0];
    std::string rest = message.substr(1);
    if (kind == 'R' && !rest.empty()) {
        size_t tab = rest.find('\t');
        if (tab != std::string::npos) {
            request.head = rest[0] == 'H';
            request.client = rest.substr(1, tab - 1);
            request.api = rest.substr(tab + 1);
        }
    } else if (kind == 'S') {
        request.sending = true;
        request.status = std::atoi(rest.c_str());
        request.connection.Reset();  // the parent has nothing more to say on it
    } else if (kind == 'D' && !rest.empty()) {
        request.done = true;
        request.bytes = std::strtoull(rest.c_str() + 1, nullptr, 10);
        request.finished = Clock::now();
        LogRequest(request);
        EndRequest(worker, rest[0] == 'L');
    } else if (kind == 'G' && !rest.empty()) {
        request.connection.Reset();  // nobody to answer
        EndRequest(worker, rest[0] == 'L');
    } else if (kind == 'K' && rest.size() > 1) {
        std::string owner = rest.substr(1);
        bool fromReader = worker.role == Role::Reader && !request.payload.Valid() && request.owner.empty();
        if (!fromReader || fds.size() != 1) {
            fw::LogLine("worker " + std::to_string(worker.pid) + " handed on a request it could not hand on");
            AnswerFor(request, false);
            EndRequest(worker, true);
            return;
        }
        request.owner = owner;
        request.payload = std::move(fds[0]);
        request.queued = Clock::now();
        m_routed.push_back(std::move(worker.request));
        EndRequest(worker, rest[0] == 'L');
    }
}

void Supervisor::EndRequest(Worker& worker, bool last) {
    worker.request.reset();
    worker.idleSince = Clock::now();
    if (last || m_stopping || worker.generation != m_generation) {
        Retire(worker);
    }
}

void Supervisor::AnswerFor(Request& request, bool timedOut) {
    if (!request.connection.Valid()) {
        return;
    }
    fw::Reply reply = fw::EnvelopeReply(fw::kCodeUnknownError);
    if (timedOut) {
        reply.status = 504;
        reply.reason = fw::ReasonPhrase(504);
    }
    request.status = reply.status;
    request.bytes = request.head ? 0 : reply.body.size();
    SendWithoutBlocking(request.connection.Get(), SerializeHttpReply(reply, request.head));
    shutdown(request.connection.Get(), SHUT_WR);
    Linger(std::move(request.connection));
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
        if (!m_stopping && !worker.retiring) {
            fw::LogLine("idle worker " + std::to_string(worker.pid) + " ended " + DescribeEnd(waitStatus));
        }
        return;
    }
    ReadControl(worker);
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
        AnswerFor(request, worker.killed);
    }
    request.finished = Clock::now();
    if (request.status != 0 || !request.done) {
        LogRequest(request);
    }
}

void Supervisor::ReapWorkers() {
    for (;;) {
        int waitStatus = 0;
        pid_t pid = waitpid(-1, &waitStatus, WNOHANG);
        if (pid <= 0) {
            return;
        }
        auto found = m_workers.find(pid);
        if (found != m_workers.end()) {
            Finish(found->second, waitStatus);
            m_workers.erase(found);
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
    for (auto it = m_routed.begin(); it != m_routed.end();) {
        if (now < (*it)->deadline) {
            ++it;
            continue;
        }
        AnswerFor(**it, true);
        (*it)->finished = now;
        LogRequest(**it);
        it = m_routed.erase(it);
    }
}

void Supervisor::BeginStop() {
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    m_listener.Reset();
    int busy = 0;
    for (auto& [pid, worker] : m_workers) {
        if (worker.Idle()) {
            Retire(worker);
        }
        busy += worker.request ? 1 : 0;
    }
    fw::LogLine("stopping: waiting for " + std::to_string(busy) + " request(s) in progress");
}

// The workers were forked with the old settings: the idle ones go now, the
// busy ones when their request is done (EndRequest), and fresh ones are
// forked with the new.
void Supervisor::Reload() {
    if (m_duties == nullptr || !m_duties->Reload(m_settings)) {
        return;
    }
    ++m_generation;
    for (auto& [pid, worker] : m_workers) {
        if (worker.Idle()) {
            Retire(worker);
        }
    }
}

int Supervisor::PollTimeoutMs() const {
    if (FreshWanted()) {
        return 0;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    if (m_dutiesWait != std::chrono::milliseconds::max()) {
        wake = now + m_dutiesWait;
    }
    for (const auto& [pid, worker] : m_workers) {
        if (worker.request && !worker.killed) {
            wake = std::min(wake, worker.request->deadline);
        }
        if (worker.Idle() && worker.role != Role::Fresh) {
            wake = std::min(wake, m_nextSweep);
        }
    }
    // Past it, waiting work is served when a worker frees up or ends.
    auto rebalance = [&](Clock::time_point since) {
        if (since + kRebalanceAfterWait > now) {
            wake = std::min(wake, since + kRebalanceAfterWait);
        }
    };
    for (const auto& request : m_routed) {
        wake = std::min(wake, request->deadline);
        rebalance(request->queued);
    }
    if (m_connectionsWaiting) {
        rebalance(m_connectionsWaitingSince);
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
    double ms = std::chrono::duration<double, std::milli>(request.finished - request.started).count();
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.1f", ms);
    const std::string& client = request.client.empty() ? request.peer : request.client;
    std::string line = AccessTime() + " " + fw::LogSafe(client) + " " +
                       (request.api.empty() ? "-" : fw::LogSafe(request.api)) + " " +
                       (request.status == 0 ? "-" : std::to_string(request.status)) + " " +
                       std::to_string(request.bytes) + " " + duration + "\n";
    WriteAll(m_settings.accessLogFd, line);
}

int Supervisor::Run() {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fw::LogLine(std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    m_self = getpid();
    m_signalRead.Reset(pipeEnds[0]);
    m_signalWrite.Reset(pipeEnds[1]);
    g_signalPipe = m_signalWrite.Get();
    SetHandler(SIGCHLD, OnSignal);
    SetHandler(SIGTERM, OnSignal);
    SetHandler(SIGINT, OnSignal);
    SetHandler(SIGHUP, OnSignal);
    SetHandler(SIGPIPE, SIG_IGN);
    fcntl(m_listener.Get(), F_SETFL, fcntl(m_listener.Get(), F_GETFL) | O_NONBLOCK);

    std::vector<pollfd> fds;
    std::vector<pid_t> watched;
    while (!m_stopping || !m_workers.empty() || !m_routed.empty() || !m_lingering.empty()) {
        DispatchRouted();
        if (m_duties != nullptr && !m_stopping) {
            m_dutiesWait = m_duties->Tick();
        }
        if (m_stopping) {
            for (auto& [pid, worker] : m_workers) {
                if (worker.Idle()) {
                    Retire(worker);
                }
            }
        } else {
            TopUpFresh();
            SweepIdle(Clock::now());
            if (m_connectionsWaiting && !CanTakeConnection()) {
                if (Worker* room = RoomFor(Role::Reader, std::string(), m_connectionsWaitingSince)) {
                    Retire(*room);
                }
            }
        }
        fds.clear();
        watched.clear();
        fds.push_back({m_signalRead.Get(), POLLIN, 0});
        // Watched only when a connection can be taken: else it would be
        // ready again at once.
        bool listening = !m_stopping && CanTakeConnection();
        if (listening) {
            fds.push_back({m_listener.Get(), POLLIN, 0});
        }
        for (auto& [pid, worker] : m_workers) {
            if (worker.request && worker.control.Valid()) {
                fds.push_back({worker.control.Get(), POLLIN, 0});
                watched.push_back(pid);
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
            unsigned char signals[64];
            ssize_t got;
            while ((got = read(m_signalRead.Get(), signals, sizeof(signals))) > 0) {
                for (ssize_t i = 0; i < got; ++i) {
                    if (signals[i] == SIGTERM || signals[i] == SIGINT) {
                        BeginStop();
                    } else if (signals[i] == SIGCHLD) {
                        m_childEnded = true;
                    } else if (signals[i] == SIGHUP && !m_stopping) {
                        Reload();
                    }
                }
            }
        }
        size_t first = listening ? 2 : 1;
        for (size_t i = 0; ready > 0 && i < watched.size(); ++i) {
            if (fds[first + i].revents != 0) {
                auto found = m_workers.find(watched[i]);
                if (found != m_workers.end()) {
                    ReadControl(found->second);
                }
            }
        }
        DrainLingering(fds, lingeringFirst);
        if (m_childEnded) {
            m_childEnded = false;
            ReapWorkers();
        }
        if (listening && !m_stopping && ready > 0 && (fds[1].revents & POLLIN)) {
            AcceptConnections();
        }
        EnforceDeadlines();
    }
    g_signalPipe = -1;
    return 0;
}

// Descriptors of the parent that are not this worker's business; closing
// other requests' connections matters, or a client could wait for the end
// of its reply until this worker exits.
void Supervisor::CloseParentDescriptors() {
    close(m_listener.Release());
    close(m_signalRead.Release());
    close(m_signalWrite.Release());
    if (m_settings.accessLogFd != STDERR_FILENO) {
        close(m_settings.accessLogFd);  // the parent's alone to write
    }
    auto closeRequest = [](Request& request) {
        if (request.connection.Valid()) {
            close(request.connection.Release());
        }
        if (request.payload.Valid()) {
            close(request.payload.Release());
        }
    };
    for (auto& [pid, other] : m_workers) {
        if (other.control.Valid()) {
            close(other.control.Release());
        }
        if (other.request) {
            closeRequest(*other.request);
        }
    }
    for (auto& request : m_routed) {
        closeRequest(*request);
    }
    for (Lingering& entry : m_lingering) {
        close(entry.connection.Release());
    }
}

// After the reply, the client may still be sending (a refused body): read
// it for a moment so that closing does not reset the connection under the
// reply; but not past the next request the parent gives this worker.
void CloseGently(fw::UniqueFd connection, int control) {
    shutdown(connection.Get(), SHUT_WR);
    auto until = Clock::now() + kLinger;
    char sink[16384];
    size_t drained = 0;
    while (drained < kLingerBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd wait[2] = {{connection.Get(), POLLIN, 0}, {control, POLLIN, 0}};
        if (left.count() <= 0 || poll(wait, 2, static_cast<int>(left.count())) <= 0 || wait[1].revents != 0) {
            break;
        }
        ssize_t got = read(connection.Get(), sink, sizeof(sink));
        if (got <= 0) {
            break;
        }
        drained += static_cast<size_t>(got);
    }
}

// A worker ends when its parent does, even one that has stopped listening
// for it; the setting does not survive a change of identity, so it is made
// again after each request.
bool KeepParent(pid_t parent) {
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

bool SameIdentity(uid_t uid, gid_t gid) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 && ruid == uid &&
           euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid;
}

void Supervisor::WorkerMain(int control) {
    // The handlers write to the parent's self-pipe: reset them before that
    // pipe is closed here.
    SetHandler(SIGTERM, SIG_DFL);
    SetHandler(SIGINT, SIG_DFL);
    SetHandler(SIGCHLD, SIG_DFL);
    SetHandler(SIGHUP, SIG_IGN);  // a reload is the parent's; a worker finishes its request
    CloseParentDescriptors();
    if (!KeepParent(m_self)) {
        _exit(0);
    }
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    int served = 0;
    std::string text;
    std::vector<fw::UniqueFd> fds;
    for (;;) {
        ssize_t got = ReceiveMessage(control, text, fds, 0);
        bool routed = got > 0 && text[0] == 'K' && fds.size() == 2;
        if (got <= 0 || (!routed && (text[0] != 'C' || fds.size() != 1))) {
            _exit(0);  // the parent ended this worker, or stopped
        }
        WorkerChannel channel(control);
        RequestHandler::Outcome outcome;
        std::string peer = text.substr(1);
        try {
            outcome = routed ? m_handler.ServeRouted(std::move(fds[0]), peer, std::move(fds[1]), channel)
                             : m_handler.ServeConnection(std::move(fds[0]), peer, channel);
        } catch (...) {
            _exit(1);
        }
        fds.clear();
        // A worker that reads connections holds every visitor's request and
        // the link store: should it ever have changed identity, it goes.
        bool last = ++served >= m_settings.workerRequests || m_handler.Exhausted() ||
                    (!routed && !SameIdentity(uid, gid));
        switch (outcome.kind) {
            case RequestHandler::Outcome::Kind::Answered:
                channel.Done(outcome.bodyBytes, last);
                if (outcome.connection.Valid()) {
                    CloseGently(std::move(outcome.connection), control);
                }
                break;
            case RequestHandler::Outcome::Kind::Gone:
                channel.Gone(last);
                break;
            case RequestHandler::Outcome::Kind::Routed:
                channel.Route(outcome.owner, outcome.payload.Get(), last);
                break;
            case RequestHandler::Outcome::Kind::Failed:
                _exit(1);
        }
        // _exit: the parent's atexit handlers and static destructors
        // (library shutdowns among them) belong to the parent, not to this
        // copy.
        if (last || !KeepParent(m_self)) {
            _exit(0);
        }
    }
}

}  // namespace

void WorkerChannel::Send(const std::string& message, int descriptor) {
    SendMessage(m_fd, message, &descriptor, descriptor >= 0 ? 1 : 0);
}

void WorkerChannel::RequestParsed(const std::string& client, const std::string& api, bool head) {
    Send(std::string("R") + (head ? "H" : "-") + client.substr(0, 64) + "\t" + api.substr(0, 400));
}

void WorkerChannel::Sending(int status) {
    Send("S" + std::to_string(status));
}

void WorkerChannel::Done(uint64_t bodyBytes, bool last) {
    Send(std::string("D") + (last ? "L" : "-") + std::to_string(bodyBytes));
}

void WorkerChannel::Gone(bool last) {
    Send(std::string("G") + (last ? "L" : "-"));
}

void WorkerChannel::Route(const std::string& owner, int payload, bool last) {
    Send(std::string("K") + (last ? "L" : "-") + owner, payload);
}

int RunSupervisor(fw::UniqueFd listener, const SupervisorSettings& settings, RequestHandler& handler,
                  ParentDuties* duties) {
    Supervisor supervisor(std::move(listener), settings, handler, duties);
    return supervisor.Run();
}

}  // namespace srv
