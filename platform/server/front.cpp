#include "front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/common/server_counters.h"
#include "platform/framework/host_log.h"
#include "platform/server/access_log.h"
#include "platform/server/client_address.h"
#include "platform/server/control_message.h"

namespace srv {
namespace {

using Clock = std::chrono::steady_clock;

// epoll's data of the front's own descriptors; connections count from
// kFirstConnection.
constexpr uint64_t kListenerKey = 1;
constexpr uint64_t kControlKey = 2;
constexpr uint64_t kSignalKey = 3;
constexpr uint64_t kFirstConnection = 16;

constexpr auto kTick = std::chrono::milliseconds(100);
// After a reply that closes the connection the client may still be sending
// (a refused body): its bytes are taken for a moment so that closing does
// not reset the connection under the reply.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1u << 20;
constexpr size_t kReadChunk = 16384;
constexpr int kAcceptsPerWake = 64;

enum class Phase {
    Waiting,    // for the first byte of a request
    Reading,    // a request has begun
    Handed,     // with a worker, through the supervisor: the front holds no descriptor
    Writing,    // the front's own reply, waiting for the socket
    Lingering,  // closing: what the client still sends is discarded
};

struct Connection {
    uint64_t id = 0;
    fw::UniqueFd fd;
    std::string peer;
    Phase phase = Phase::Waiting;
    Clock::time_point deadline;
    std::unique_ptr<RequestReader> reader;
    bool inBody = false;
    std::string rest;  // bytes of the client's next request, read with the last one
    bool peerDone = false;
    std::string out;
    size_t outDone = 0;
    bool closeAfter = false;
    size_t discarded = 0;
    AccessEntry entry;  // of the front's own reply
    Clock::time_point started;
};

class Front {
public:
    Front(fw::UniqueFd listener, fw::UniqueFd control, const FrontSettings& settings, FrontRouter& router)
        : m_listener(std::move(listener)), m_control(std::move(control)), m_settings(settings), m_router(router) {}

    int Run();

private:
    bool Watch(int fd, uint64_t key, uint32_t events, int op = EPOLL_CTL_ADD);
    void Unwatch(int fd);
    void Accept();
    void Refuse(fw::UniqueFd fd);
    void OnEvent(uint64_t key, uint32_t events);
    void OnReadable(Connection& connection);
    void Feed(Connection& connection, const char* data, size_t size);
    void OnRequest(Connection& connection, ReceivedRequest& request);
    void HandOff(Connection& connection, FrontDecision& decision, bool head, bool keepAlive);
    void Reply(Connection& connection, const fw::Reply& reply, bool head, bool keepAlive);
    void Send(Connection& connection);
    void Written(Connection& connection);
    void Await(Connection& connection);
    void Linger(Connection& connection);
    void Discard(Connection& connection);
    void Close(uint64_t id);
    void ReadControl();
    void Resume(uint64_t id, fw::UniqueFd fd);
    void Sweep(Clock::time_point now);
    void Stop();
    void Continue();

    fw::UniqueFd m_listener;
    fw::UniqueFd m_control;
    FrontSettings m_settings;
    FrontRouter& m_router;
    fw::UniqueFd m_epoll;
    fw::UniqueFd m_signals;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> m_connections;
    std::map<std::string, int> m_perAddress;
    std::deque<uint64_t> m_pending;  // connections with a next request already read
    uint64_t m_nextId = kFirstConnection;
    bool m_stopping = false;
    bool m_supervisorGone = false;
    Clock::time_point m_nextSweep;
};

bool Front::Watch(int fd, uint64_t key, uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return epoll_ctl(m_epoll.Get(), op, fd, &event) == 0;
}

// Explicitly: the connection's description lives on in the supervisor and
// the workers, and epoll forgets a descriptor only with its description.
void Front::Unwatch(int fd) {
    epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Front::Refuse(fw::UniqueFd fd) {
    std::string busy = SerializeHttpReply(fw::StatusReply(503), false);
    ssize_t ignored = send(fd.Get(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

void Front::Accept() {
    for (int i = 0; i < kAcceptsPerWake && m_listener.Valid(); ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        fw::UniqueFd fd(accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                fw::LogLine(std::string("accept: ") + std::strerror(errno));
            }
            return;
        }
        std::string peer = PeerText(address);
        int& fromPeer = m_perAddress[peer];
        bool proxy = std::find(m_settings.trustedProxies.begin(), m_settings.trustedProxies.end(), peer) !=
                     m_settings.trustedProxies.end();
        if (static_cast<int>(m_connections.size()) >= m_settings.maxConnections ||
            (fromPeer >= m_settings.maxConnectionsPerAddress && !proxy)) {
            if (fromPeer == 0) {
                m_perAddress.erase(peer);
            }
            Refuse(std::move(fd));
            common::CountConnectionRefused();
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = m_nextId++;
        connection->peer = peer;
        connection->deadline = Clock::now() + m_settings.headerTimeout;
        if (!Watch(fd.Get(), connection->id, EPOLLIN)) {
            continue;
        }
        connection->fd = std::move(fd);
        ++fromPeer;
        m_connections.emplace(connection->id, std::move(connection));
    }
}

void Front::OnEvent(uint64_t key, uint32_t events) {
    if (key == kListenerKey) {
        Accept();
        return;
    }
    if (key == kControlKey) {
        ReadControl();
        return;
    }
    if (key == kSignalKey) {
        signalfd_siginfo info{};
        while (read(m_signals.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
            Stop();
        }
        return;
    }
    auto found = m_connections.find(key);
    if (found == m_connections.end()) {
        return;
    }
    Connection& connection = *found->second;
    switch (connection.phase) {
        case Phase::Waiting:
        case Phase::Reading:
            OnReadable(connection);
            break;
        case Phase::Writing:
            if (events & (EPOLLERR | EPOLLHUP)) {
                Close(connection.id);
            } else {
                Send(connection);
            }
            break;
        case Phase::Lingering:
            Discard(connection);
            break;
        case Phase::Handed:
            break;
    }
}

void Front::OnReadable(Connection& connection) {
    char chunk[kReadChunk];
    ssize_t got = recv(connection.fd.Get(), chunk, sizeof(chunk), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        connection.peerDone = true;
        if (got == 0 && connection.reader && connection.reader->Started()) {
            // The client stopped in the middle of its request.
            Reply(connection, fw::StatusReply(400), false, false);
        } else {
            Close(connection.id);
        }
        return;
    }
    Feed(connection, chunk, static_cast<size_t>(got));
}

void Front::Feed(Connection& connection, const char* data, size_t size) {
    if (!connection.reader) {
        connection.reader = std::make_unique<RequestReader>(m_settings.limits);
        connection.phase = Phase::Reading;
        connection.inBody = false;
        connection.started = Clock::now();
        connection.deadline = connection.started + m_settings.headerTimeout;
    }
    RequestReader& reader = *connection.reader;
    switch (reader.Feed(data, size)) {
        case RequestReader::State::Refused: {
            fw::Reply refusal = reader.Refusal();
            connection.reader.reset();
            Reply(connection, refusal, false, false);
            return;
        }
        case RequestReader::State::Complete: {
            ReceivedRequest request;
            reader.Take(request);
            connection.rest = reader.TakeRest();
            connection.reader.reset();
            OnRequest(connection, request);
            return;
        }
        case RequestReader::State::NeedMore:
            break;
    }
    if (reader.HeaderDone() && !connection.inBody) {
        connection.inBody = true;
        connection.deadline = Clock::now() + m_settings.bodyTimeout;
    }
    if (reader.TakeContinue()) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        ssize_t ignored = send(connection.fd.Get(), kContinue, sizeof(kContinue) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
    }
}

void Front::OnRequest(Connection& connection, ReceivedRequest& request) {
    bool head = request.input.httpMethod == "HEAD";
    bool keepAlive = request.keepAlive && !m_stopping && !connection.peerDone;
    AccessRequest accessRequest = AccessRequestOf(request);
    FrontDecision decision = m_router.Route(request, connection.peer, keepAlive);
    connection.entry = AccessEntry();
    connection.entry.request = std::move(accessRequest);
    connection.entry.client = decision.client.empty() ? connection.peer : decision.client;
    connection.entry.api = decision.api;
    if (decision.kind == FrontDecision::Kind::HandOff) {
        HandOff(connection, decision, head, keepAlive);
    } else {
        Reply(connection, decision.reply, head, keepAlive);
    }
}

void Front::HandOff(Connection& connection, FrontDecision& decision, bool head, bool keepAlive) {
    ControlMessage job;
    job.kind = MessageKind::Job;
    job.id = connection.id;
    job.owner = decision.owner;
    job.linkId = decision.linkId;
    job.client = connection.entry.client;
    job.api = decision.api;
    job.access = PackAccessRequest(connection.entry.request);
    job.head = head;
    job.keepOpen = keepAlive;
    job.fds.push_back(std::move(connection.fd));
    job.fds.push_back(std::move(decision.payload));
    if (!SendControl(m_control.Get(), job)) {
        connection.fd = std::move(job.fds[0]);
        fw::LogLine("front: cannot hand a request to the supervisor");
        Reply(connection, fw::EnvelopeReply(fw::kCodeUnknownError), head, false);
        return;
    }
    Unwatch(job.fds[0].Get());
    connection.phase = Phase::Handed;
    connection.deadline = Clock::now() + m_settings.handedTimeout;
}

void Front::Reply(Connection& connection, const fw::Reply& reply, bool head, bool keepAlive) {
    connection.out = SerializeHttpReply(reply, head, keepAlive);
    connection.outDone = 0;
    connection.closeAfter = !keepAlive;
    connection.entry.status = reply.status;
    connection.entry.bytes = head || reply.status == 304 || reply.status == 204 ? 0 : reply.body.size();
    connection.phase = Phase::Writing;
    connection.deadline = Clock::now() + m_settings.writeTimeout;
    Send(connection);
}

void Front::Send(Connection& connection) {
    while (connection.outDone < connection.out.size()) {
        ssize_t sent = send(connection.fd.Get(), connection.out.data() + connection.outDone,
                            connection.out.size() - connection.outDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Watch(connection.fd.Get(), connection.id, EPOLLOUT, EPOLL_CTL_MOD);
            connection.deadline = Clock::now() + m_settings.writeTimeout;
            return;
        }
        if (sent <= 0) {
            Close(connection.id);
            return;
        }
        connection.outDone += static_cast<size_t>(sent);
    }
    Written(connection);
}

void Front::Written(Connection& connection) {
    connection.out = std::string();
    connection.entry.milliseconds =
        std::chrono::duration<double, std::milli>(Clock::now() - connection.started).count();
    WriteAccessLine(m_settings.accessLogFd, connection.entry);
    CountAccess(connection.entry);
    if (connection.closeAfter) {
        Linger(connection);
    } else {
        Watch(connection.fd.Get(), connection.id, EPOLLIN, EPOLL_CTL_MOD);
        Await(connection);
    }
}

// Ready for the connection's next request, which may already be here.
void Front::Await(Connection& connection) {
    connection.phase = Phase::Waiting;
    connection.started = Clock::now();
    connection.deadline = connection.started + m_settings.idleTimeout;
    if (!connection.rest.empty()) {
        m_pending.push_back(connection.id);
    }
}

void Front::Linger(Connection& connection) {
    shutdown(connection.fd.Get(), SHUT_WR);
    connection.phase = Phase::Lingering;
    connection.deadline = Clock::now() + kLinger;
    connection.rest = std::string();
    Watch(connection.fd.Get(), connection.id, EPOLLIN, EPOLL_CTL_MOD);
}

// Without copying what the client sent: MSG_TRUNC drops it in the kernel.
void Front::Discard(Connection& connection) {
    ssize_t got = recv(connection.fd.Get(), nullptr, 65536, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (got > 0) {
        connection.discarded += static_cast<size_t>(got);
    }
    if (got <= 0 || connection.discarded >= kLingerBytes) {
        Close(connection.id);
    }
}

void Front::Close(uint64_t id) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        return;
    }
    Connection& connection = *found->second;
    if (connection.fd.Valid()) {
        Unwatch(connection.fd.Get());
    }
    auto count = m_perAddress.find(connection.peer);
    if (count != m_perAddress.end() && --count->second <= 0) {
        m_perAddress.erase(count);
    }
    m_connections.erase(found);
}

void Front::ReadControl() {
    for (;;) {
        ControlMessage message;
        Received got = ReceiveControl(m_control.Get(), message, false);
        if (got == Received::Nothing) {
            return;
        }
        if (got == Received::Ended) {
            m_supervisorGone = true;
            return;
        }
        if (got != Received::Message) {
            continue;
        }
        if (message.kind == MessageKind::Resume && message.fds.size() == 1) {
            Resume(message.id, std::move(message.fds[0]));
        } else if (message.kind == MessageKind::Closed) {
            auto found = m_connections.find(message.id);
            if (found != m_connections.end() && found->second->phase == Phase::Handed) {
                Close(message.id);
            }
        }
    }
}

void Front::Resume(uint64_t id, fw::UniqueFd fd) {
    auto found = m_connections.find(id);
    if (found == m_connections.end() || found->second->phase != Phase::Handed) {
        return;  // forgotten meanwhile: fd closes here
    }
    Connection& connection = *found->second;
    if (m_stopping || !Watch(fd.Get(), id, EPOLLIN)) {
        Close(id);
        return;
    }
    connection.fd = std::move(fd);
    Await(connection);
}

void Front::Continue() {
    while (!m_pending.empty()) {
        uint64_t id = m_pending.front();
        m_pending.pop_front();
        auto found = m_connections.find(id);
        if (found == m_connections.end() || found->second->phase != Phase::Waiting || found->second->rest.empty()) {
            continue;
        }
        Connection& connection = *found->second;
        std::string bytes = std::move(connection.rest);
        connection.rest = std::string();
        Feed(connection, bytes.data(), bytes.size());
    }
}

void Front::Sweep(Clock::time_point now) {
    std::vector<uint64_t> expired;
    for (auto& [id, connection] : m_connections) {
        if (now >= connection->deadline) {
            expired.push_back(id);
        }
    }
    for (uint64_t id : expired) {
        auto found = m_connections.find(id);
        if (found == m_connections.end()) {
            continue;
        }
        Connection& connection = *found->second;
        if (connection.phase == Phase::Reading) {
            connection.reader.reset();
            Reply(connection, fw::StatusReply(408), false, false);
        } else {
            Close(id);
        }
    }
}

void Front::Stop() {
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    if (m_listener.Valid()) {
        Unwatch(m_listener.Get());
        m_listener.Reset();
    }
    std::vector<uint64_t> idle;
    for (auto& [id, connection] : m_connections) {
        if (connection->phase == Phase::Waiting || connection->phase == Phase::Reading) {
            idle.push_back(id);
        }
    }
    for (uint64_t id : idle) {
        Close(id);
    }
}

int Front::Run() {
    m_epoll.Reset(epoll_create1(EPOLL_CLOEXEC));
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    m_signals.Reset(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!m_epoll.Valid() || !m_signals.Valid() || !Watch(m_listener.Get(), kListenerKey, EPOLLIN | EPOLLEXCLUSIVE) ||
        !Watch(m_control.Get(), kControlKey, EPOLLIN) || !Watch(m_signals.Get(), kSignalKey, EPOLLIN)) {
        fw::LogLine(std::string("front: cannot start its event loop: ") + std::strerror(errno));
        return 1;
    }
    std::vector<epoll_event> events(256);
    m_nextSweep = Clock::now() + kTick;
    while (!m_supervisorGone && !(m_stopping && m_connections.empty())) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(m_nextSweep - Clock::now()).count();
        int ready = epoll_wait(m_epoll.Get(), events.data(), static_cast<int>(events.size()),
                               m_pending.empty() ? static_cast<int>(std::max<long long>(wait, 0) + 1) : 0);
        if (ready < 0 && errno != EINTR) {
            fw::LogLine(std::string("front: epoll_wait: ") + std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            OnEvent(events[static_cast<size_t>(i)].data.u64, events[static_cast<size_t>(i)].events);
        }
        Continue();
        common::PublishFrontConnections(getpid(), static_cast<int64_t>(m_connections.size()));
        Clock::time_point now = Clock::now();
        if (now >= m_nextSweep) {
            Sweep(now);
            m_nextSweep = now + kTick;
        }
    }
    return 0;
}

}  // namespace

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

int RunFront(fw::UniqueFd listener, fw::UniqueFd control, const FrontSettings& settings, FrontRouter& router) {
    Front front(std::move(listener), std::move(control), settings, router);
    return front.Run();
}

}  // namespace srv
