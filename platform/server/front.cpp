#include "front.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/common/client_group.h"
#include "platform/common/server_counters.h"
#include "platform/framework/host_log.h"
#include "platform/server/access_log.h"
#include "platform/server/client_address.h"
#include "platform/server/control_message.h"
#include "platform/server/worker_channel.h"

namespace srv {
namespace {

using Clock = std::chrono::steady_clock;

// epoll's data of the front's own descriptors; connections and worker
// channels count from kFirstKey.
constexpr uint64_t kListenerKey = 1;
constexpr uint64_t kControlKey = 2;
constexpr uint64_t kSignalKey = 3;
constexpr uint64_t kWakeKey = 4;
constexpr uint64_t kFirstKey = 16;

constexpr auto kTick = std::chrono::milliseconds(100);
// After a reply that closes the connection the client may still be sending
// (a refused body): its bytes are taken for a moment so that closing does
// not reset the connection under the reply.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1u << 20;
constexpr size_t kReadChunk = 16384;
constexpr size_t kDiscardChunk = 65536;
// A reply sends at most this much at a turn of the loop: a client that
// reads as fast as the front sends (a proxy on the same machine) would
// otherwise keep the loop on its download to the end, every other
// connection waiting.
constexpr uint64_t kSendPerTurn = 1u << 20;
// One connection per wake: the fronts share the listening socket
// (EPOLLEXCLUSIVE wakes one of them), and a front that drained the backlog
// would take a whole burst of keep-alive clients, its siblings none.
constexpr int kAcceptsPerWake = 1;
// A front holding this many connections more than another front that
// listens pauses, taking no new ones; it listens again once none that
// listens holds fewer.
constexpr int64_t kBalanceSlack = 2;
// Out of descriptors (or memory), accept fails and leaves the connection
// queued, so the listener stays ready: watched on, it would wake the loop
// at once, every turn, each with a log line. The front stops listening this
// long, then takes the queue again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kPollForReply = std::chrono::microseconds(200);
// Replies that take longer than this, one with another, are not polled for.
constexpr auto kPollWhileRepliesTakeUnder = std::chrono::microseconds(500);
// Workers of one kind asked for and not yet given: a burst of requests
// grows the pool a few at a time, not one fork per request.
constexpr size_t kAsksPerOwner = 4;
// An idle channel beyond the per-owner bound is kept this long, so that a
// steady load, whose workers are idle for moments, starts nothing anew.
constexpr auto kIdleGrace = std::chrono::seconds(1);
// The code a module answers a link it cannot admit with (403).
constexpr int kCodeLinkRefused = 407;

enum class Phase {
    Waiting,    // for the first byte of a request
    Reading,    // a request has begun
    Queued,     // parsed, waiting for a worker of its kind
    Handed,     // with a worker, for its reply
    Holding,    // the reply is here and leaves at its time (notBefore)
    Writing,    // the reply, waiting for the socket
    Lingering,  // closing: what the client still sends is discarded
};

// The phases in which the front reads what the client sends: a request
// (Waiting, Reading), or what it sends after the last reply (Lingering).
bool ReadsInPhase(Phase phase) {
    return phase == Phase::Waiting || phase == Phase::Reading || phase == Phase::Lingering;
}

// After a read of asked bytes that gave got, edge-triggered: whether the
// socket may hold more. A stream socket that gives less than was asked for
// is empty, and its next bytes raise a new edge; after a hang-up its end,
// which raises none, is still to be read.
bool MayHoldMore(ssize_t got, size_t asked, bool hungUp) {
    return got == static_cast<ssize_t>(asked) || (got > 0 && hungUp);
}

struct Connection {
    uint64_t id = 0;
    fw::UniqueFd fd;
    // Edge-triggered: the client sent bytes (or closed) that are not read
    // yet, while a request was with a worker or a read filled the chunk.
    bool readable = false;
    // The client's end of the stream is closed (or the connection failed):
    // after its last bytes comes the end, which raises no edge of its own.
    bool hungUp = false;
    std::string peer;
    std::string client;  // as the bound per client counts it: an IPv6 peer by its /64
    Phase phase = Phase::Waiting;
    Clock::time_point deadline;
    std::unique_ptr<RequestReader> reader;
    bool inBody = false;
    std::string rest;  // bytes of the client's next request, read with the last one
    bool peerDone = false;
    // The request with a worker: whose, the routed request until sent.
    std::string owner;
    std::string linkId;
    std::string routed;
    bool head = false;
    bool keepAlive = false;
    Clock::time_point requestDeadline;  // from the hand-off: a held reply too is 504 past it
    fw::Reply held;  // Holding: the reply
    // Writing: out, then bodyLeft bytes of bodyFile from bodyOffset.
    std::string out;
    size_t outDone = 0;
    fw::UniqueFd bodyFile;
    off_t bodyOffset = 0;
    uint64_t bodyLeft = 0;
    bool closeAfter = false;
    size_t discarded = 0;
    AccessEntry entry;  // of the reply
    Clock::time_point started;
};

// A front's end of one worker's channel.
struct WorkerLink {
    uint64_t key = 0;
    fw::UniqueFd fd;
    std::string owner;
    pid_t pid = -1;
    uint64_t serving = 0;   // the connection whose request it runs; 0: idle
    bool retiring = false;  // to be closed once idle
    Clock::time_point idleSince;
    Clock::time_point deadline;  // of the request it runs
    Clock::time_point givenAt;   // when it was given that request
};

class Front {
public:
    Front(fw::UniqueFd listener, fw::UniqueFd control, fw::UniqueFd wake, const FrontSettings& settings,
          FrontRouter& router)
        : m_listener(std::move(listener)),
          m_control(std::move(control)),
          m_wake(std::move(wake)),
          m_settings(settings),
          m_router(router) {}

    int Run();

private:
    bool Watch(int fd, uint64_t key, uint32_t events, int op = EPOLL_CTL_ADD);
    void Unwatch(int fd);
    bool Accept();
    void Refuse(fw::UniqueFd fd);
    void Balance();
    void StopListening(int64_t open);
    void StartListening();
    void PauseAccepting(int error);
    void OnEvent(uint64_t key, uint32_t events);
    void ReadAsPhaseReads(Connection& connection);
    void OnReadable(Connection& connection);
    void ReadOnLater(uint64_t id);
    void Feed(Connection& connection, const char* data, size_t size);
    void OnRequest(Connection& connection, ReceivedRequest& request);
    void HandOff(Connection& connection, FrontDecision& decision, bool head, bool keepAlive);
    // Workers.
    void Dispatch(const std::string& owner);
    WorkerLink* IdleLink(const std::string& owner);
    // The workers this front was given, idle and running, for /metrics.
    void PublishWorkerLinks() const;
    bool HasLink(const std::string& owner) const;
    bool Give(WorkerLink& link, Connection& connection);
    void OnLink(WorkerLink& link);
    void Replied(WorkerLink& link, ChannelMessage& message);
    void DropLink(uint64_t key);
    std::string APIOf(uint64_t id) const;
    void Answer(uint64_t id, const fw::Reply& reply);
    void AnswerQueued(const std::string& owner, const fw::Reply& reply);
    void SweepLinks(Clock::time_point now);
    // Replies.
    void Deliver(Connection& connection, fw::Reply& reply, fw::UniqueFd bodyFile, uint64_t bodyOffset,
                 uint64_t bodyLength);
    void ReleaseHolds(Clock::time_point now);
    void Reply(Connection& connection, const fw::Reply& reply, bool head, bool keepAlive);
    void RefuseUnread(Connection& connection, const fw::Reply& refusal);
    void Send(Connection& connection);
    void Written(Connection& connection);
    void CloseCutShort(Connection& connection);
    void LogReply(Connection& connection);
    void Await(Connection& connection);
    void Linger(Connection& connection);
    void Discard(Connection& connection);
    void Close(uint64_t id);
    void ReadControl();
    void Sweep(Clock::time_point now);
    void GiveBackMemory();
    void Stop();
    void Continue();
    int WaitMs() const;
    bool AwaitsReply() const;
    void NoteReplyTime(Clock::duration took);
    int Wait(std::vector<epoll_event>& events);

    fw::UniqueFd m_listener;
    fw::UniqueFd m_control;
    fw::UniqueFd m_wake;
    FrontSettings m_settings;
    FrontRouter& m_router;
    AccessLogBuffer m_accessLog{m_settings.accessLogFd};
    Clock::duration m_typicalReply{};  // from hand-off to reply, a moving mean
    fw::UniqueFd m_epoll;
    fw::UniqueFd m_signals;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> m_connections;
    std::unordered_map<uint64_t, std::unique_ptr<WorkerLink>> m_links;
    const pid_t m_pid = getpid();  // once: the loop publishes under it every turn
    std::map<std::string, std::deque<uint64_t>> m_queued;  // per owner, waiting for a worker
    std::map<std::string, size_t> m_asked;                 // workers asked for and not yet given, per owner
    std::multimap<Clock::time_point, uint64_t> m_holds;    // replies held until their time
    std::map<std::string, int> m_perAddress;  // connections per client (common::ClientGroup)
    std::deque<uint64_t> m_pending;  // connections with a next request already read
    uint64_t m_nextKey = kFirstKey;
    bool m_stopping = false;
    bool m_supervisorGone = false;
    bool m_listening = false;  // the listener is in the epoll set
    Clock::time_point m_acceptPausedUntil;  // after accept ran out of descriptors or memory
    bool m_acceptFailing = false;           // since its last success: one log line for the lot
    size_t m_balancedAt = 0;   // the connections held when last balanced
    size_t m_peakConnections = 0;  // since the heap was last given back
    Clock::time_point m_nextSweep;
};

bool Front::Watch(int fd, uint64_t key, uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return epoll_ctl(m_epoll.Get(), op, fd, &event) == 0;
}

void Front::Unwatch(int fd) {
    epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Front::Refuse(fw::UniqueFd fd) {
    std::string busy = SerializeHttpReply(fw::StatusReply(503), false);
    ssize_t ignored = send(fd.Get(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

// Whether a connection was taken from the queue (kept or refused).
bool Front::Accept() {
    bool taken = false;
    for (int i = 0; i < kAcceptsPerWake && m_listener.Valid(); ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        fw::UniqueFd fd(accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                PauseAccepting(errno);
            }
            return taken;
        }
        taken = true;
        m_acceptFailing = false;
        std::string peer = PeerText(address);
        std::string client = common::ClientGroup(peer);
        int& fromPeer = m_perAddress[client];
        bool proxy = std::find(m_settings.trustedProxies.begin(), m_settings.trustedProxies.end(), peer) !=
                     m_settings.trustedProxies.end();
        if (static_cast<int>(m_connections.size()) >= m_settings.maxConnections ||
            (fromPeer >= m_settings.maxConnectionsPerAddress && !proxy)) {
            if (fromPeer == 0) {
                m_perAddress.erase(client);
            }
            Refuse(std::move(fd));
            common::CountConnectionRefused();
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = m_nextKey++;
        connection->peer = peer;
        connection->client = std::move(client);
        connection->deadline = Clock::now() + m_settings.headerTimeout;
        // Watched once, edge-triggered, for all it will do: no change of
        // interest per request. What the client sends while its request is
        // with a worker wakes the front once and waits in the socket.
        if (!Watch(fd.Get(), connection->id, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
            continue;
        }
        connection->fd = std::move(fd);
        ++fromPeer;
        m_connections.emplace(connection->id, std::move(connection));
        m_peakConnections = std::max(m_peakConnections, m_connections.size());
    }
    return taken;
}

// Run when the count of connections changed and at each tick: EPOLLEXCLUSIVE
// wakes whichever front waits, which left 3, 7 and 2 of 15 keep-alive
// clients on three fronts, the busiest bounding them all.
void Front::Balance() {
    int64_t open = static_cast<int64_t>(m_connections.size());
    common::PublishFrontConnections(m_pid, open);
    m_balancedAt = m_connections.size();
    if (m_stopping || !m_listener.Valid()) {
        return;
    }
    common::OtherFronts others = common::OtherFrontsOf(m_pid);
    if (m_listening && others.listening && open >= others.leastListening + kBalanceSlack) {
        StopListening(open);
    } else if (m_listening && m_wake.Valid() && others.paused && open > others.leastPaused &&
               (!others.listening || others.leastPaused <= others.leastListening)) {
        // Ahead of a paused front that none listening is behind, so that it
        // would listen again: it looks now, not at its next tick, or a burst
        // lands on those listening. No wake that would change nothing.
        uint64_t one = 1;
        ssize_t ignored = write(m_wake.Get(), &one, sizeof(one));
        (void)ignored;
    } else if (!m_listening && (!others.listening || open <= others.leastListening)) {
        StartListening();
    }
}

void Front::StopListening(int64_t open) {
    common::PublishFrontIntake(m_pid, common::FrontIntake::Paused);
    // Read again after saying so: of two fronts stopping at once, one sees
    // the other stopped and keeps listening.
    common::OtherFronts others = common::OtherFrontsOf(m_pid);
    if (!others.listening || open < others.leastListening + kBalanceSlack) {
        common::PublishFrontIntake(m_pid, common::FrontIntake::Listening);
        return;
    }
    Unwatch(m_listener.Get());
    m_listening = false;
    // A connection whose wake came to this front before the listener left
    // its set would wait for the next arrival to wake another: the fronts
    // still listening are woken to take what is queued (in a burst, this
    // one taking it would pause in name only). Without the shared wake,
    // this front takes it and goes on listening.
    if (m_wake.Valid()) {
        uint64_t one = 1;
        ssize_t ignored = write(m_wake.Get(), &one, sizeof(one));
        (void)ignored;
    } else if (Accept()) {
        StartListening();
    }
}

void Front::StartListening() {
    if (Clock::now() < m_acceptPausedUntil) {
        return;  // a tick's Balance listens again
    }
    if (Watch(m_listener.Get(), kListenerKey, EPOLLIN | EPOLLEXCLUSIVE)) {
        m_listening = true;
        common::PublishFrontIntake(m_pid, common::FrontIntake::Listening);
    }
}

// Paused rather than stopped: a sibling with descriptors to spare takes the
// queue meanwhile, and none that balances waits for this one.
void Front::PauseAccepting(int error) {
    if (!m_acceptFailing) {
        fw::LogLine(std::string("accept: ") + std::strerror(error) + "; taking no connection for " +
                    std::to_string(kAcceptPause.count()) + " ms at a time until one is taken again");
        m_acceptFailing = true;
    }
    m_acceptPausedUntil = Clock::now() + kAcceptPause;
    if (m_listening) {
        Unwatch(m_listener.Get());
        m_listening = false;
        common::PublishFrontIntake(m_pid, common::FrontIntake::Paused);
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
    if (key == kWakeKey) {
        // Edge-triggered: every write wakes each front once, whatever the
        // count holds; reading it only keeps it from growing.
        uint64_t count = 0;
        ssize_t ignored = read(m_wake.Get(), &count, sizeof(count));
        (void)ignored;
        Balance();
        // What a front that paused left in the queue, one at a time, each
        // counted, so that this front too pauses once ahead.
        while (m_listening && Accept()) {
            Balance();
        }
        return;
    }
    if (key == kSignalKey) {
        signalfd_siginfo info{};
        while (read(m_signals.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
            Stop();
        }
        return;
    }
    if (auto link = m_links.find(key); link != m_links.end()) {
        OnLink(*link->second);
        return;
    }
    auto found = m_connections.find(key);
    if (found == m_connections.end()) {
        return;
    }
    Connection& connection = *found->second;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        connection.readable = true;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        connection.hungUp = true;
    }
    if (connection.phase == Phase::Writing) {
        if (events & (EPOLLERR | EPOLLHUP)) {
            CloseCutShort(connection);
        } else if (events & EPOLLOUT) {
            Send(connection);
        }
        return;
    }
    ReadAsPhaseReads(connection);
}

// What the client sent, read as the connection's phase reads it; nothing
// while its request is queued, with a worker or held, nor while requests
// read before are still to be answered: they go first (Continue), and the
// socket is read after them.
void Front::ReadAsPhaseReads(Connection& connection) {
    if (!connection.readable || !ReadsInPhase(connection.phase) || !connection.rest.empty()) {
        return;
    }
    if (connection.phase == Phase::Lingering) {
        Discard(connection);
    } else {
        OnReadable(connection);
    }
}

// One read; what the socket may still hold (MayHoldMore) is read once the
// request in this chunk is answered, or at the next turn when it is not whole.
void Front::OnReadable(Connection& connection) {
    char chunk[kReadChunk];
    ssize_t got = recv(connection.fd.Get(), chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) {
        m_pending.push_back(connection.id);
        return;
    }
    connection.readable = MayHoldMore(got, sizeof(chunk), connection.hungUp);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (got <= 0) {
        connection.peerDone = true;
        if (got == 0 && connection.reader && connection.reader->Started()) {
            // The client stopped in the middle of its request.
            RefuseUnread(connection, fw::StatusReply(400));
        } else {
            Close(connection.id);
        }
        return;
    }
    const uint64_t id = connection.id;
    Feed(connection, chunk, static_cast<size_t>(got));
    ReadOnLater(id);
}

// A connection whose socket may hold more than was read, in a phase that
// reads it, is read again at the next turn of the loop.
void Front::ReadOnLater(uint64_t id) {
    auto found = m_connections.find(id);
    if (found != m_connections.end() && found->second->readable && ReadsInPhase(found->second->phase)) {
        m_pending.push_back(id);
    }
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
            RefuseUnread(connection, refusal);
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
    connection.owner = std::move(decision.owner);
    connection.linkId = std::move(decision.linkId);
    connection.routed = std::move(decision.routed);
    connection.head = head;
    connection.keepAlive = keepAlive;
    connection.phase = Phase::Queued;
    connection.requestDeadline = Clock::now() + m_settings.requestTimeout;
    connection.deadline = connection.requestDeadline;
    m_queued[connection.owner].push_back(connection.id);
    Dispatch(connection.owner);
}

void Front::PublishWorkerLinks() const {
    int64_t counts[2][2] = {};  // [owner's][running]
    for (const auto& [key, link] : m_links) {
        ++counts[link->owner.empty() ? 0 : 1][link->serving != 0 ? 1 : 0];
    }
    common::PublishFrontWorkers(m_pid, common::WorkerRole::NoLink, counts[0][0], counts[0][1]);
    common::PublishFrontWorkers(m_pid, common::WorkerRole::Owner, counts[1][0], counts[1][1]);
}

WorkerLink* Front::IdleLink(const std::string& owner) {
    WorkerLink* best = nullptr;
    for (auto& [key, link] : m_links) {
        // The most recently used: its memory is warm.
        if (link->owner == owner && link->serving == 0 && !link->retiring &&
            (best == nullptr || link->idleSince > best->idleSince)) {
            best = link.get();
        }
    }
    return best;
}

bool Front::HasLink(const std::string& owner) const {
    return std::any_of(m_links.begin(), m_links.end(), [&](const auto& link) { return link.second->owner == owner; });
}

// Gives the requests of owner waiting in turn to its idle workers, and asks
// the supervisor for more while some still wait.
void Front::Dispatch(const std::string& owner) {
    auto queue = m_queued.find(owner);
    if (queue == m_queued.end()) {
        return;
    }
    while (!queue->second.empty()) {
        auto found = m_connections.find(queue->second.front());
        if (found == m_connections.end() || found->second->phase != Phase::Queued) {
            queue->second.pop_front();
            continue;
        }
        WorkerLink* link = IdleLink(owner);
        if (link == nullptr) {
            break;
        }
        if (Give(*link, *found->second)) {
            queue->second.pop_front();
        }
    }
    if (queue->second.empty()) {
        m_queued.erase(queue);
        return;
    }
    size_t& asked = m_asked[owner];
    while (!m_supervisorGone && asked < std::min(queue->second.size(), kAsksPerOwner)) {
        ControlMessage want;
        want.kind = MessageKind::WorkerWanted;
        want.owner = owner;
        auto first = m_connections.find(queue->second.front());
        want.linkId = first != m_connections.end() ? first->second->linkId : std::string();
        if (!SendControl(m_control.Get(), want, false)) {
            break;  // the supervisor is behind; what waits is asked for again as workers come
        }
        ++asked;
    }
}

// False when the worker is gone; its channel is dropped and the request
// waits on for another.
bool Front::Give(WorkerLink& link, Connection& connection) {
    ChannelMessage request;
    request.kind = ChannelKind::Request;
    request.routed = std::move(connection.routed);
    if (!SendChannel(link.fd.Get(), request)) {
        connection.routed = std::move(request.routed);
        DropLink(link.key);
        return false;
    }
    connection.routed = std::string();
    connection.phase = Phase::Handed;
    connection.deadline = Clock::time_point::max();  // the worker's deadline stands for it
    link.serving = connection.id;
    link.givenAt = Clock::now();
    link.deadline = link.givenAt + m_settings.requestTimeout;
    return true;
}

void Front::OnLink(WorkerLink& link) {
    for (;;) {
        ChannelMessage message;
        Received got = ReceiveChannel(link.fd.Get(), message, 0);
        if (got == Received::Nothing) {
            return;
        }
        if (got != Received::Message) {
            if (link.serving != 0) {
                // Workers end with the supervisor, which ends first: then
                // this front is about to end too, and the connection closes
                // unanswered, so that a proxy in front tries another server.
                ReadControl();
                if (m_supervisorGone) {
                    Close(link.serving);
                } else {
                    fw::LogLine("worker " + std::to_string(link.pid) + " for API " + APIOf(link.serving) +
                                " ended before its reply");
                    Answer(link.serving, fw::EnvelopeReply(fw::kCodeUnknownError));
                }
            }
            DropLink(link.key);
            return;
        }
        if (message.kind == ChannelKind::Retiring) {
            link.retiring = true;
            if (link.serving == 0) {
                DropLink(link.key);
                return;
            }
            continue;
        }
        if (message.kind != ChannelKind::Reply || link.serving == 0) {
            DropLink(link.key);  // a worker that talks out of turn is not listened to
            return;
        }
        Replied(link, message);
        return;
    }
}

void Front::Replied(WorkerLink& link, ChannelMessage& message) {
    uint64_t id = link.serving;
    link.serving = 0;
    link.idleSince = Clock::now();
    NoteReplyTime(link.idleSince - link.givenAt);
    std::string owner = link.owner;
    if (message.last || link.retiring) {
        DropLink(link.key);
    }
    auto found = m_connections.find(id);
    if (found != m_connections.end() && found->second->phase == Phase::Handed) {
        Deliver(*found->second, message.reply, std::move(message.bodyFile), message.bodyOffset, message.bodyLength);
    }
    Dispatch(owner);
}

// The API a connection's request names, for the log.
std::string Front::APIOf(uint64_t id) const {
    auto found = m_connections.find(id);
    return found == m_connections.end() ? std::string("?") : fw::LogSafe(found->second->entry.api);
}

// Closing the channel ends the worker (after the request it may still run).
void Front::DropLink(uint64_t key) {
    auto found = m_links.find(key);
    if (found == m_links.end()) {
        return;
    }
    Unwatch(found->second->fd.Get());
    std::string owner = found->second->owner;
    m_links.erase(found);
    Dispatch(owner);
}

// A reply of the front's own for a request it gave up on or could not give:
// the connection closes after it.
void Front::Answer(uint64_t id, const fw::Reply& reply) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        return;
    }
    Connection& connection = *found->second;
    connection.routed = std::string();
    Reply(connection, reply, connection.head, false);
}

void Front::AnswerQueued(const std::string& owner, const fw::Reply& reply) {
    auto queue = m_queued.find(owner);
    if (queue == m_queued.end()) {
        return;
    }
    std::deque<uint64_t> waiting = std::move(queue->second);
    m_queued.erase(queue);
    for (uint64_t id : waiting) {
        auto found = m_connections.find(id);
        if (found != m_connections.end() && found->second->phase == Phase::Queued) {
            Answer(id, reply);
        }
    }
}

bool MoreRecentlyUsed(const WorkerLink* a, const WorkerLink* b) {
    return a->idleSince > b->idleSince;
}

fw::Reply TimedOutReply() {
    fw::Reply reply = fw::EnvelopeReply(fw::kCodeUnknownError);
    reply.status = 504;
    reply.reason = fw::ReasonPhrase(504);
    return reply;
}

// Workers that outlived the request deadline are given up (the supervisor
// ends them); idle ones past the idle bounds are let go.
void Front::SweepLinks(Clock::time_point now) {
    std::vector<uint64_t> dropped;
    std::map<std::string, std::vector<WorkerLink*>> idle;
    for (auto& [key, link] : m_links) {
        if (link->serving != 0 && now >= link->deadline) {
            fw::LogLine("worker " + std::to_string(link->pid) + " for API " + APIOf(link->serving) +
                        " outlived its deadline of " + std::to_string(m_settings.requestTimeout.count() / 1000) +
                        " s");
            ControlMessage overdue;
            overdue.kind = MessageKind::Overdue;
            overdue.id = static_cast<uint64_t>(link->pid);
            SendControl(m_control.Get(), overdue, false);
            Answer(link->serving, TimedOutReply());
            dropped.push_back(key);
        } else if (link->serving == 0) {
            if (now - link->idleSince >= m_settings.workerIdleTimeout || m_stopping) {
                dropped.push_back(key);
            } else {
                idle[link->owner].push_back(link.get());
            }
        }
    }
    std::vector<WorkerLink*> kept;
    for (auto& [owner, links] : idle) {
        std::sort(links.begin(), links.end(), MoreRecentlyUsed);
        for (size_t i = 0; i < links.size(); ++i) {
            bool within = i < static_cast<size_t>(std::max(m_settings.idleWorkersPerOwner, 0));
            if (within || now - links[i]->idleSince < kIdleGrace) {
                kept.push_back(links[i]);
            } else {
                dropped.push_back(links[i]->key);
            }
        }
    }
    std::sort(kept.begin(), kept.end(), MoreRecentlyUsed);
    for (size_t i = static_cast<size_t>(m_settings.idleWorkers); m_settings.idleWorkers > 0 && i < kept.size(); ++i) {
        if (now - kept[i]->idleSince >= kIdleGrace) {
            dropped.push_back(kept[i]->key);
        }
    }
    for (uint64_t key : dropped) {
        DropLink(key);
    }
}

// A reply from a worker: written now, or held until its time.
void Front::Deliver(Connection& connection, fw::Reply& reply, fw::UniqueFd bodyFile, uint64_t bodyOffset,
                    uint64_t bodyLength) {
    if (bodyFile.Valid()) {
        connection.bodyFile = std::move(bodyFile);
        connection.bodyOffset = static_cast<off_t>(bodyOffset);
        connection.bodyLeft = bodyLength;
    }
    if (reply.notBefore > Clock::now()) {
        connection.phase = Phase::Holding;
        connection.deadline = connection.requestDeadline;
        connection.held = std::move(reply);
        m_holds.emplace(connection.held.notBefore, connection.id);
        return;
    }
    Reply(connection, reply, connection.head, connection.keepAlive);
}

void Front::ReleaseHolds(Clock::time_point now) {
    while (!m_holds.empty() && m_holds.begin()->first <= now) {
        uint64_t id = m_holds.begin()->second;
        m_holds.erase(m_holds.begin());
        auto found = m_connections.find(id);
        if (found != m_connections.end() && found->second->phase == Phase::Holding) {
            Connection& connection = *found->second;
            fw::Reply reply = std::move(connection.held);
            connection.held = fw::Reply();
            Reply(connection, reply, connection.head, connection.keepAlive);
        }
    }
}

// The one place where every reply the front writes begins; Written, where
// it ends.
void Front::Reply(Connection& connection, const fw::Reply& reply, bool head, bool keepAlive) {
    // A request that was running when the front began to stop closes its
    // connection too, instead of leaving it open to the idle timeout.
    keepAlive = keepAlive && !m_stopping;
    bool bodiless = head || reply.status == 304 || reply.status == 204;
    uint64_t length = connection.bodyFile.Valid() ? connection.bodyLeft : reply.body.size();
    if (connection.bodyFile.Valid()) {
        connection.out = SerializeHttpHeader(reply, length, keepAlive);
        if (bodiless) {
            connection.bodyFile.Reset();
            connection.bodyLeft = 0;
        }
    } else {
        connection.out = SerializeHttpReply(reply, head, keepAlive);
    }
    connection.outDone = 0;
    connection.closeAfter = !keepAlive;
    connection.entry.status = reply.status;
    connection.entry.bytes = bodiless ? 0 : length;
    connection.phase = Phase::Writing;
    connection.deadline = Clock::now() + m_settings.writeTimeout;
    Send(connection);
}

// A request refused before it was read whole: its line names the peer and
// no request, not the connection's request before it.
void Front::RefuseUnread(Connection& connection, const fw::Reply& refusal) {
    connection.entry = AccessEntry();
    connection.entry.client = connection.peer;
    Reply(connection, refusal, false, false);
}

void Front::Send(Connection& connection) {
    for (uint64_t turn = 0;; ) {
        if (turn >= kSendPerTurn) {
            // Edge-triggered: a socket with room raises no new edge, so the
            // rest is sent at the next turn.
            connection.deadline = Clock::now() + m_settings.writeTimeout;
            m_pending.push_back(connection.id);
            return;
        }
        ssize_t sent;
        if (connection.outDone < connection.out.size()) {
            // With a body file to follow, the header waits for it: one
            // segment, not a small one and then the body.
            const int more = connection.bodyLeft > 0 ? MSG_MORE : 0;
            sent = send(connection.fd.Get(), connection.out.data() + connection.outDone,
                        connection.out.size() - connection.outDone, MSG_NOSIGNAL | MSG_DONTWAIT | more);
        } else if (connection.bodyLeft > 0) {
            sent = sendfile(connection.fd.Get(), connection.bodyFile.Get(), &connection.bodyOffset,
                            static_cast<size_t>(std::min<uint64_t>(connection.bodyLeft, 1u << 20)));
        } else {
            break;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            connection.deadline = Clock::now() + m_settings.writeTimeout;
            return;
        }
        if (sent <= 0) {
            // A body file cut short, or the client gone: the reply cannot be
            // finished, and the connection cannot carry another.
            if (sent == 0 && connection.outDone == connection.out.size()) {
                fw::LogLine("front: the body file of a reply to API " + fw::LogSafe(connection.entry.api) +
                            " ended " + std::to_string(connection.bodyLeft) +
                            " bytes short of its Content-Length (the file was cut short while it was sent)");
            }
            CloseCutShort(connection);
            return;
        }
        if (connection.outDone < connection.out.size()) {
            connection.outDone += static_cast<size_t>(sent);
        } else {
            connection.bodyLeft -= static_cast<uint64_t>(sent);
        }
        turn += static_cast<uint64_t>(sent);
    }
    Written(connection);
}

void Front::Written(Connection& connection) {
    connection.out = std::string();
    connection.bodyFile.Reset();
    LogReply(connection);
    if (connection.closeAfter) {
        Linger(connection);
    } else {
        Await(connection);
    }
}

// A reply that cannot be finished (the client gone, or taking nothing for
// the write timeout; a body file shorter than its header said) has its
// access line too, with the body bytes that left.
void Front::CloseCutShort(Connection& connection) {
    const uint64_t unsent = (connection.out.size() - connection.outDone) + connection.bodyLeft;
    connection.entry.bytes -= std::min(connection.entry.bytes, unsent);
    LogReply(connection);
    Close(connection.id);
}

void Front::LogReply(Connection& connection) {
    connection.entry.milliseconds =
        std::chrono::duration<double, std::milli>(Clock::now() - connection.started).count();
    m_accessLog.Add(connection.entry);
    CountAccess(connection.entry);
}

// Ready for the connection's next request, which may already be here.
void Front::Await(Connection& connection) {
    connection.phase = Phase::Waiting;
    connection.started = Clock::now();
    connection.deadline = connection.started + m_settings.idleTimeout;
    if (!connection.rest.empty() || connection.readable) {
        m_pending.push_back(connection.id);
    }
}

void Front::Linger(Connection& connection) {
    shutdown(connection.fd.Get(), SHUT_WR);
    connection.phase = Phase::Lingering;
    connection.deadline = Clock::now() + kLinger;
    connection.rest = std::string();
    if (connection.readable) {
        m_pending.push_back(connection.id);
    }
}

// Without copying what the client sent: MSG_TRUNC drops it in the kernel.
void Front::Discard(Connection& connection) {
    ssize_t got = recv(connection.fd.Get(), nullptr, kDiscardChunk, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && errno == EINTR) {
        m_pending.push_back(connection.id);
        return;
    }
    connection.readable = MayHoldMore(got, kDiscardChunk, connection.hungUp);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (got > 0) {
        connection.discarded += static_cast<size_t>(got);
    }
    if (got <= 0 || connection.discarded >= kLingerBytes) {
        Close(connection.id);
    } else if (connection.readable) {
        m_pending.push_back(connection.id);
    }
}

void Front::Close(uint64_t id) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        return;
    }
    Connection& connection = *found->second;
    auto count = m_perAddress.find(connection.client);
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
        size_t& asked = m_asked[message.owner];
        asked = asked > 0 ? asked - 1 : 0;
        if (message.kind == MessageKind::WorkerGiven && message.fds.size() == 1) {
            auto link = std::make_unique<WorkerLink>();
            link->key = m_nextKey++;
            link->owner = message.owner;
            link->pid = static_cast<pid_t>(message.id);
            link->idleSince = Clock::now();
            if (!Watch(message.fds[0].Get(), link->key, EPOLLIN)) {
                continue;
            }
            link->fd = std::move(message.fds[0]);
            m_links.emplace(link->key, std::move(link));
            Dispatch(message.owner);
        } else if (message.kind == MessageKind::WorkerGiven) {
            // Its channel did not reach this front (no descriptor free): the
            // worker ends, and no longer counts as coming, so that what waits
            // asks again the next time its kind is dispatched.
            fw::LogLine("front: a worker given could not be taken: no descriptor free");
        } else if (message.kind == MessageKind::WorkerRefused) {
            if (message.status == kCodeLinkRefused) {
                // As a module answers a link it cannot admit.
                AnswerQueued(message.owner, fw::EnvelopeReply(kCodeLinkRefused));
            } else if (message.status == 503 && !HasLink(message.owner)) {
                // The server stops, and no worker of that kind will free up here.
                AnswerQueued(message.owner, fw::StatusReply(503));
            } else {
                Dispatch(message.owner);  // what still waits asks again, until its own deadline
            }
        }
    }
}

void Front::Continue() {
    // What this turn pushes waits for the next: a client that never stops
    // sending does not hold the loop.
    std::deque<uint64_t> pending;
    pending.swap(m_pending);
    for (uint64_t id : pending) {
        auto found = m_connections.find(id);
        if (found == m_connections.end()) {
            continue;
        }
        Connection& connection = *found->second;
        if (connection.phase == Phase::Writing) {
            Send(connection);
        } else if (connection.phase == Phase::Waiting && !connection.rest.empty()) {
            std::string bytes = std::move(connection.rest);
            connection.rest = std::string();
            Feed(connection, bytes.data(), bytes.size());
            ReadOnLater(id);
        } else {
            ReadAsPhaseReads(connection);
        }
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
            RefuseUnread(connection, fw::StatusReply(408));
        } else if (connection.phase == Phase::Queued || connection.phase == Phase::Holding) {
            Answer(id, TimedOutReply());
        } else if (connection.phase == Phase::Writing) {
            CloseCutShort(connection);
        } else {
            Close(id);
        }
    }
    SweepLinks(now);
    GiveBackMemory();
}

// Once a flood of connections has gone (10,000 idle ones took some 30 MB a
// front), the heap they used goes back to the system rather than staying
// the front's for good.
void Front::GiveBackMemory() {
    constexpr size_t kFlood = 1024;
    if (m_peakConnections >= kFlood && m_connections.size() <= m_peakConnections / 2) {
        malloc_trim(0);
        m_peakConnections = m_connections.size();
    }
}

void Front::Stop() {
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    if (m_listener.Valid()) {
        if (m_listening) {
            Unwatch(m_listener.Get());
        }
        m_listening = false;
        common::PublishFrontIntake(m_pid, common::FrontIntake::Closed);
        m_listener.Reset();
    }
    ControlMessage stopped;
    stopped.kind = MessageKind::Stopped;
    SendControl(m_control.Get(), stopped, false);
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

// Until the next sweep, or the first held reply's time.
int Front::WaitMs() const {
    if (!m_pending.empty()) {
        return 0;
    }
    Clock::time_point wake = m_nextSweep;
    if (!m_holds.empty()) {
        wake = std::min(wake, m_holds.begin()->first);
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(wake - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

bool Front::AwaitsReply() const {
    return std::any_of(m_links.begin(), m_links.end(), [](const auto& link) { return link.second->serving != 0; });
}

// A moving mean of the time from giving a request to its reply, of the last
// eight or so.
void Front::NoteReplyTime(Clock::duration took) {
    m_typicalReply += (took - m_typicalReply) / 8;
}

// A worker's reply to a cache hit comes within tens of microseconds: while
// one is due and replies have been coming about that fast, the front polls a
// moment before it sleeps, since waking a sleeping front costs the worker's
// send, and the front, more than the polls (the wake-up crosses CPUs).
// Thumbnails being made take tens of milliseconds: no poll then, and the
// cores stay the workers'.
int Front::Wait(std::vector<epoll_event>& events) {
    const int timeoutMs = WaitMs();
    const int count = static_cast<int>(events.size());
    if (timeoutMs != 0 && m_typicalReply < kPollWhileRepliesTakeUnder && AwaitsReply()) {
        const Clock::time_point until = Clock::now() + kPollForReply;
        do {
            int ready = epoll_wait(m_epoll.Get(), events.data(), count, 0);
            if (ready != 0) {
                return ready;
            }
        } while (Clock::now() < until);
    }
    return epoll_wait(m_epoll.Get(), events.data(), count, timeoutMs);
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
    m_listening = true;
    common::PublishFrontIntake(m_pid, common::FrontIntake::Listening);
    if (m_wake.Valid() && !Watch(m_wake.Get(), kWakeKey, EPOLLIN | EPOLLET)) {
        m_wake.Reset();
    }
    std::vector<epoll_event> events(256);
    m_nextSweep = Clock::now() + kTick;
    while (!m_supervisorGone && !(m_stopping && m_connections.empty())) {
        int ready = Wait(events);
        if (ready < 0 && errno != EINTR) {
            fw::LogLine(std::string("front: epoll_wait: ") + std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            OnEvent(events[static_cast<size_t>(i)].data.u64, events[static_cast<size_t>(i)].events);
        }
        Continue();
        Clock::time_point now = Clock::now();
        bool tick = now >= m_nextSweep;
        if (tick || m_connections.size() != m_balancedAt) {
            Balance();
        }
        PublishWorkerLinks();
        ReleaseHolds(now);
        if (tick) {
            m_accessLog.Flush();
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

int RunFront(fw::UniqueFd listener, fw::UniqueFd control, fw::UniqueFd wake, const FrontSettings& settings,
             FrontRouter& router) {
    Front front(std::move(listener), std::move(control), std::move(wake), settings, router);
    return front.Run();
}

}  // namespace srv
