#include "supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <vector>

#include "platform/framework/host_log.h"
#include "platform/framework/host_reply.h"
#include "platform/server/client_address.h"
#include "platform/server/http_exchange.h"

namespace srv {
namespace {

using Clock = std::chrono::steady_clock;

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

struct Child {
    pid_t pid = -1;
    fw::UniqueFd control;
    fw::UniqueFd connection;  // the parent's copy, to answer for a child that failed
    bool busy = false;
    bool controlOpen = true;
    bool killed = false;
    bool sending = false;
    bool done = false;
    bool head = false;
    Clock::time_point started;
    Clock::time_point deadline;
    Clock::time_point finished;
    std::string peer;
    std::string client;  // as the child found it; the peer until then
    std::string api;
    int status = 0;
    uint64_t bytes = 0;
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

class Supervisor {
public:
    Supervisor(fw::UniqueFd listener, const SupervisorSettings& settings, const ConnectionHandler& handler)
        : m_listener(std::move(listener)), m_settings(settings), m_handler(handler) {}

    int Run();

private:
    bool Spawn();
    [[noreturn]] void ChildMain(int control);
    bool HasCapacity() const { return !m_idle.empty() || static_cast<int>(m_children.size()) < m_settings.maxChildren; }
    void TopUpIdle();
    void AcceptConnections();
    void HandOff(fw::UniqueFd connection, const std::string& peer);
    void ReadControl(Child& child);
    void ReapChildren();
    void Finish(Child& child, int waitStatus);
    void AnswerForChild(Child& child);
    void EnforceDeadlines();
    void BeginStop();
    int PollTimeoutMs() const;
    void LogRequest(const Child& child);

    fw::UniqueFd m_listener;
    SupervisorSettings m_settings;
    const ConnectionHandler& m_handler;
    fw::UniqueFd m_signalRead;
    fw::UniqueFd m_signalWrite;
    std::map<pid_t, Child> m_children;
    std::deque<pid_t> m_idle;
    bool m_stopping = false;
};

bool Supervisor::Spawn() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        fw::LogLine(std::string("socketpair: ") + std::strerror(errno));
        return false;
    }
    fw::UniqueFd parentEnd(pair[0]);
    fw::UniqueFd childEnd(pair[1]);
    pid_t pid = fork();
    if (pid < 0) {
        fw::LogLine(std::string("fork: ") + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        parentEnd.Reset();
        ChildMain(childEnd.Release());
    }
    Child child;
    child.pid = pid;
    child.control = std::move(parentEnd);
    m_children.emplace(pid, std::move(child));
    m_idle.push_back(pid);
    return true;
}

void Supervisor::ChildMain(int control) {
    // The handlers write to the parent's self-pipe: reset them before that
    // pipe is closed here.
    SetHandler(SIGTERM, SIG_DFL);
    SetHandler(SIGINT, SIG_DFL);
    SetHandler(SIGCHLD, SIG_DFL);
    // Descriptors of the parent that are not this child's business; closing
    // the other children's connections matters, or a client could wait for
    // the end of its reply until this child exits.
    close(m_listener.Release());
    close(m_signalRead.Release());
    close(m_signalWrite.Release());
    if (m_settings.accessLogFd != STDERR_FILENO) {
        close(m_settings.accessLogFd);  // the parent's alone to write
    }
    for (auto& [pid, other] : m_children) {
        close(other.control.Release());
        if (other.connection.Valid()) {
            close(other.connection.Release());
        }
    }
    char peer[256];
    char space[CMSG_SPACE(sizeof(int))];
    iovec vector{peer, sizeof(peer) - 1};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof(space);
    ssize_t got;
    do {
        got = recvmsg(control, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        _exit(0);  // the parent stopped, or never gave a connection
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(fd));
    try {
        WorkerChannel channel(control);
        m_handler(fw::UniqueFd(fd), std::string(peer, static_cast<size_t>(got)), channel);
    } catch (...) {
        _exit(1);
    }
    // _exit: the parent's atexit handlers and static destructors (library
    // shutdowns among them) belong to the parent, not to this copy.
    _exit(0);
}

void Supervisor::TopUpIdle() {
    while (static_cast<int>(m_idle.size()) < m_settings.prefork &&
           static_cast<int>(m_children.size()) < m_settings.maxChildren) {
        if (!Spawn()) {
            return;
        }
    }
}

void Supervisor::AcceptConnections() {
    while (m_listener.Valid() && HasCapacity()) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        int fd = accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                fw::LogLine(std::string("accept: ") + std::strerror(errno));
            }
            return;
        }
        HandOff(fw::UniqueFd(fd), PeerText(address));
    }
}

void Supervisor::HandOff(fw::UniqueFd connection, const std::string& peer) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (m_idle.empty() && !Spawn()) {
            break;
        }
        pid_t pid = m_idle.front();
        m_idle.pop_front();
        Child& child = m_children.at(pid);
        char space[CMSG_SPACE(sizeof(int))] = {};
        iovec vector{const_cast<char*>(peer.data()), peer.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof(space);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        int fd = connection.Get();
        std::memcpy(CMSG_DATA(header), &fd, sizeof(fd));
        if (sendmsg(child.control.Get(), &message, MSG_NOSIGNAL) < 0) {
            // An idle child that died unseen: it is reaped as such.
            kill(pid, SIGKILL);
            continue;
        }
        child.busy = true;
        child.started = Clock::now();
        child.deadline = child.started + std::chrono::seconds(m_settings.requestTimeoutSeconds);
        child.peer = peer;
        // Never O_NONBLOCK on this copy: the flag belongs to the socket, and
        // the child's reads would stop waiting for the request.
        child.connection = std::move(connection);
        return;
    }
    SendWithoutBlocking(connection.Get(), SerializeHttpReply(fw::StatusReply(503), false));
}

void Supervisor::ReadControl(Child& child) {
    char buffer[512];
    while (child.controlOpen) {
        ssize_t got = recv(child.control.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (got <= 0) {
            child.controlOpen = false;
            return;
        }
        std::string message(buffer, static_cast<size_t>(got));
        char kind = message[0];
        std::string rest = message.substr(1);
        size_t tab = rest.find('\t');
        if (kind == 'R' && tab != std::string::npos) {
            child.head = rest[0] == 'H';
            child.client = rest.substr(1, tab - 1);
            child.api = rest.substr(tab + 1);
        } else if (kind == 'S') {
            child.sending = true;
            child.status = std::atoi(rest.c_str());
        } else if (kind == 'D') {
            child.done = true;
            child.bytes = std::strtoull(rest.c_str(), nullptr, 10);
            child.finished = Clock::now();
            child.connection.Reset();
        } else if (kind == 'G') {
            child.sending = true;  // nobody to answer
            child.status = 0;
            child.done = true;
            child.finished = Clock::now();
            child.connection.Reset();
        }
    }
}

void Supervisor::AnswerForChild(Child& child) {
    fw::Reply reply = fw::EnvelopeReply(fw::kCodeUnknownError);
    if (child.killed) {
        reply.status = 504;
        reply.reason = fw::ReasonPhrase(504);
    }
    child.status = reply.status;
    child.bytes = child.head ? 0 : reply.body.size();
    int fd = child.connection.Get();
    SendWithoutBlocking(fd, SerializeHttpReply(reply, child.head));
    shutdown(fd, SHUT_WR);
    // Unread request bytes would turn the close into a reset that can
    // destroy the reply in flight; take what is already there.
    char sink[4096];
    while (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    child.connection.Reset();
}

void Supervisor::Finish(Child& child, int waitStatus) {
    auto idle = std::find(m_idle.begin(), m_idle.end(), child.pid);
    if (idle != m_idle.end()) {
        m_idle.erase(idle);
    }
    if (!child.busy) {
        if (!m_stopping) {
            fw::LogLine("idle worker " + std::to_string(child.pid) + " ended " + DescribeEnd(waitStatus));
        }
        return;
    }
    ReadControl(child);
    bool failed = !WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0;
    if (child.killed) {
        fw::LogLine("worker " + std::to_string(child.pid) + " for API " + fw::LogSafe(child.api) +
                    " outlived its deadline of " + std::to_string(m_settings.requestTimeoutSeconds) + " s");
    } else if (failed) {
        fw::LogLine("worker " + std::to_string(child.pid) + " for API " + fw::LogSafe(child.api) + " ended " +
                    DescribeEnd(waitStatus));
    }
    if (!child.sending && child.connection.Valid()) {
        AnswerForChild(child);
    }
    if (!child.done) {
        child.finished = Clock::now();
    }
    if (child.status != 0 || !child.done) {
        LogRequest(child);
    }
}

void Supervisor::ReapChildren() {
    for (;;) {
        int waitStatus = 0;
        pid_t pid = waitpid(-1, &waitStatus, WNOHANG);
        if (pid <= 0) {
            return;
        }
        auto found = m_children.find(pid);
        if (found != m_children.end()) {
            Finish(found->second, waitStatus);
            m_children.erase(found);
        }
    }
}

void Supervisor::EnforceDeadlines() {
    Clock::time_point now = Clock::now();
    for (auto& [pid, child] : m_children) {
        if (child.busy && !child.killed && now >= child.deadline) {
            kill(pid, SIGKILL);
            child.killed = true;
        }
    }
}

void Supervisor::BeginStop() {
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    m_listener.Reset();
    for (pid_t pid : m_idle) {
        m_children.at(pid).control.Reset();  // its wait for a connection ends
    }
    m_idle.clear();
    fw::LogLine("stopping: waiting for " + std::to_string(m_children.size()) + " worker(s)");
}

int Supervisor::PollTimeoutMs() const {
    int timeout = -1;
    Clock::time_point now = Clock::now();
    for (const auto& [pid, child] : m_children) {
        if (child.busy && !child.killed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(child.deadline - now).count() + 1;
            int wait = left < 0 ? 0 : static_cast<int>(left);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
    }
    return timeout;
}

void Supervisor::LogRequest(const Child& child) {
    double ms = std::chrono::duration<double, std::milli>(child.finished - child.started).count();
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.1f", ms);
    const std::string& client = child.client.empty() ? child.peer : child.client;
    std::string line = AccessTime() + " " + fw::LogSafe(client) + " " + (child.api.empty() ? "-" : fw::LogSafe(child.api)) +
                       " " + (child.status == 0 ? "-" : std::to_string(child.status)) + " " +
                       std::to_string(child.bytes) + " " + duration + "\n";
    WriteAll(m_settings.accessLogFd, line);
}

int Supervisor::Run() {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fw::LogLine(std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    m_signalRead.Reset(pipeEnds[0]);
    m_signalWrite.Reset(pipeEnds[1]);
    g_signalPipe = m_signalWrite.Get();
    SetHandler(SIGCHLD, OnSignal);
    SetHandler(SIGTERM, OnSignal);
    SetHandler(SIGINT, OnSignal);
    SetHandler(SIGPIPE, SIG_IGN);
    fcntl(m_listener.Get(), F_SETFL, fcntl(m_listener.Get(), F_GETFL) | O_NONBLOCK);

    while (!m_stopping || !m_children.empty()) {
        if (!m_stopping) {
            TopUpIdle();
        }
        std::vector<pollfd> fds;
        fds.push_back({m_signalRead.Get(), POLLIN, 0});
        bool listening = !m_stopping && HasCapacity();
        if (listening) {
            fds.push_back({m_listener.Get(), POLLIN, 0});
        }
        std::vector<pid_t> watched;
        for (auto& [pid, child] : m_children) {
            if (child.busy && child.controlOpen) {
                fds.push_back({child.control.Get(), POLLIN, 0});
                watched.push_back(pid);
            }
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
                    }
                }
            }
        }
        size_t first = listening ? 2 : 1;
        for (size_t i = 0; ready > 0 && i < watched.size(); ++i) {
            if (fds[first + i].revents != 0) {
                auto found = m_children.find(watched[i]);
                if (found != m_children.end()) {
                    ReadControl(found->second);
                }
            }
        }
        ReapChildren();
        if (listening && ready > 0 && (fds[1].revents & POLLIN)) {
            AcceptConnections();
        }
        EnforceDeadlines();
    }
    g_signalPipe = -1;
    return 0;
}

}  // namespace

void WorkerChannel::Send(const std::string& message) {
    ssize_t ignored = send(m_fd, message.data(), message.size(), MSG_NOSIGNAL);
    (void)ignored;
}

void WorkerChannel::RequestParsed(const std::string& client, const std::string& api, bool head) {
    Send(std::string("R") + (head ? "H" : "-") + client.substr(0, 64) + "\t" + api.substr(0, 400));
}

void WorkerChannel::Sending(int status) {
    Send("S" + std::to_string(status));
}

void WorkerChannel::Done(uint64_t bodyBytes) {
    Send("D" + std::to_string(bodyBytes));
}

void WorkerChannel::Gone() {
    Send("G");
}

int RunSupervisor(fw::UniqueFd listener, const SupervisorSettings& settings, const ConnectionHandler& handler) {
    Supervisor supervisor(std::move(listener), settings, handler);
    return supervisor.Run();
}

}  // namespace srv
