// relay-floor PORT FRONTS WORKERS_PER_FRONT FILE [WORK_US [QUEUE [POLL_US]]]
//
// The serving design's hand-off and nothing else, as a bound from above for
// serve's cache hits: fronts (epoll, edge-triggered keep-alive connections,
// one listening socket shared with EPOLLEXCLUSIVE) hand each request's bytes
// over a seqpacket socket to one of their worker processes, which opens FILE
// and passes its descriptor back with the header; the front sends the header
// with MSG_MORE and the file with sendfile, polling up to 200 us for a reply
// before it sleeps, as serve's fronts do. No parsing beyond the header's end,
// no admission, identity, path or cache check; WORK_US, when given, is that
// much CPU spent by the worker on each request in their place.
// Two hand-offs other than serve's, to compare: QUEUE (default 1, serve's)
// requests at most per worker, a request going to the busiest worker with
// room, so that a worker in a stream of them never sleeps; POLL_US (default
// 0) the time a worker polls its channel after a reply before it sleeps.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/common/unique_fd.h"
#include "platform/server/descriptor_packet.h"

namespace {

using common::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenerKey = uint64_t{1} << 41;
constexpr uint64_t kWorkerKey = uint64_t{1} << 40;
constexpr auto kPollForReply = std::chrono::microseconds(200);

struct Settings {
    int port = 0;
    int fronts = 0;
    int workersPerFront = 0;
    std::string file;
    std::chrono::microseconds work{0};
    size_t queue = 1;
    std::chrono::microseconds poll{0};
};

// serve's own packets, so that the hand-off costs what serve's does.
bool SendWithDescriptor(int channel, const std::string& bytes, int fd) {
    const int fds[1] = {fd};
    return srv::SendPacketWith(channel, bytes, fds, fd >= 0 ? 1 : 0, MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
}

// The packet's bytes, and the descriptor it carried (invalid if none).
ssize_t ReceiveWithDescriptor(int channel, std::vector<char>& buffer, UniqueFd& fd) {
    srv::ReceivedPacket got = srv::ReceivePacketWith(channel, buffer.data(), buffer.size(), MSG_DONTWAIT);
    fd = got.fds.empty() ? UniqueFd() : std::move(got.fds[0]);
    if (got.bytes < 0) {
        errno = got.error;
    }
    return got.bytes;
}

void SpendCpu(std::chrono::microseconds work) {
    const Clock::time_point until = Clock::now() + work;
    while (work.count() > 0 && Clock::now() < until) {
    }
}

void AwaitRequest(int channel, std::chrono::microseconds polling) {
    pollfd ready{channel, POLLIN, 0};
    const Clock::time_point until = Clock::now() + polling;
    while (polling.count() > 0 && Clock::now() < until) {
        if (poll(&ready, 1, 0) != 0) {
            return;
        }
    }
    poll(&ready, 1, -1);
}

[[noreturn]] void RunWorker(int channel, const Settings& settings) {
    std::vector<char> buffer(65536);
    for (;;) {
        AwaitRequest(channel, settings.poll);
        UniqueFd unused;
        ssize_t got = ReceiveWithDescriptor(channel, buffer, unused);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            _exit(0);
        }
        if (got < 0) {
            continue;
        }
        SpendCpu(settings.work);
        UniqueFd file(open(settings.file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!file.Valid() || fstat(file.Get(), &status) != 0) {
            _exit(1);
        }
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                   std::to_string(status.st_size) + "\r\n\r\n";
        SendWithDescriptor(channel, header, file.Get());
    }
}

class Front {
public:
    Front(int listener, const Settings& settings) : m_listener(listener), m_settings(settings) {}

    [[noreturn]] void Run() {
        m_epoll.Reset(epoll_create1(EPOLL_CLOEXEC));
        StartWorkers();
        Watch(m_listener, kListenerKey, EPOLLIN | EPOLLEXCLUSIVE);
        std::vector<epoll_event> events(256);
        for (;;) {
            int count = Wait(events);
            for (int i = 0; i < count; ++i) {
                Dispatch(events[static_cast<size_t>(i)].data.u64);
            }
        }
    }

private:
    struct Worker {
        UniqueFd channel;
        std::deque<int> serving;  // the connections whose requests it was given, in turn; -1: gone
        uint64_t lastUsed = 0;
    };

    void Watch(int fd, uint64_t key, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event);
    }

    void StartWorkers() {
        m_workers.resize(static_cast<size_t>(m_settings.workersPerFront));
        for (size_t i = 0; i < m_workers.size(); ++i) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
                _exit(1);
            }
            UniqueFd ours(pair[0]);
            UniqueFd theirs(pair[1]);
            if (fork() == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                ours.Reset();
                RunWorker(theirs.Get(), m_settings);
            }
            m_workers[i].channel = std::move(ours);
            Watch(m_workers[i].channel.Get(), kWorkerKey | i, EPOLLIN);
        }
    }

    int Wait(std::vector<epoll_event>& events) {
        const int size = static_cast<int>(events.size());
        int count = epoll_wait(m_epoll.Get(), events.data(), size, 0);
        const Clock::time_point until = Clock::now() + kPollForReply;
        while (count == 0 && m_busy > 0 && Clock::now() < until) {
            count = epoll_wait(m_epoll.Get(), events.data(), size, 0);
        }
        return count != 0 ? count : epoll_wait(m_epoll.Get(), events.data(), size, -1);
    }

    void Dispatch(uint64_t key) {
        if (key == kListenerKey) {
            Accept();
        } else if ((key & kWorkerKey) != 0) {
            Reply(static_cast<size_t>(key & ~kWorkerKey));
        } else {
            Read(static_cast<int>(key));
        }
    }

    void Accept() {
        for (;;) {
            int client = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            m_connections[client].fd.Reset(client);
            Watch(client, static_cast<uint64_t>(client), EPOLLIN | EPOLLET | EPOLLRDHUP);
        }
    }

    void Read(int client) {
        auto found = m_connections.find(client);
        if (found == m_connections.end()) {
            return;
        }
        std::string& in = found->second.in;
        for (;;) {
            ssize_t got = recv(client, m_buffer.data(), m_buffer.size(), 0);
            if (got > 0) {
                in.append(m_buffer.data(), static_cast<size_t>(got));
                continue;
            }
            if (got == 0 || errno != EAGAIN) {
                Forget(client);
                m_connections.erase(found);  // closes it, which takes it out of the epoll set
                return;
            }
            break;
        }
        if (in.find("\r\n\r\n") != std::string::npos) {
            HandOver(client);
        }
    }

    // A descriptor number comes back with the next connection: a reply or a
    // turn due to this one must not reach that one.
    void Forget(int client) {
        for (Worker& worker : m_workers) {
            std::replace(worker.serving.begin(), worker.serving.end(), client, -1);
        }
        m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), client), m_waiting.end());
    }

    // The busiest worker with room, the most recently used of those: with a
    // queue of one, the most recently idle, likeliest still on a CPU.
    Worker* Choose() {
        Worker* best = nullptr;
        for (Worker& worker : m_workers) {
            if (worker.serving.size() >= m_settings.queue) {
                continue;
            }
            if (best == nullptr || worker.serving.size() > best->serving.size() ||
                (worker.serving.size() == best->serving.size() && worker.lastUsed > best->lastUsed)) {
                best = &worker;
            }
        }
        return best;
    }

    void HandOver(int client) {
        Worker* worker = Choose();
        if (worker == nullptr) {
            m_waiting.push_back(client);
            return;
        }
        worker->serving.push_back(client);
        worker->lastUsed = ++m_turn;
        ++m_busy;
        std::string& in = m_connections[client].in;
        SendWithDescriptor(worker->channel.Get(), in, -1);
        in.clear();
    }

    void Reply(size_t index) {
        Worker& worker = m_workers[index];
        UniqueFd file;
        const ssize_t header = ReceiveWithDescriptor(worker.channel.Get(), m_buffer, file);
        if (header <= 0 || worker.serving.empty()) {
            return;
        }
        const int client = worker.serving.front();
        worker.serving.pop_front();
        worker.lastUsed = ++m_turn;
        --m_busy;
        struct stat status {};
        if (client >= 0 && file.Valid() && fstat(file.Get(), &status) == 0) {
            send(client, m_buffer.data(), static_cast<size_t>(header), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
            off_t offset = 0;
            sendfile(client, file.Get(), &offset, static_cast<size_t>(status.st_size));
        }
        if (!m_waiting.empty()) {
            const int next = m_waiting.front();
            m_waiting.pop_front();
            HandOver(next);
        }
    }

    struct Connection {
        UniqueFd fd;
        std::string in;
    };

    int m_listener;
    const Settings& m_settings;
    UniqueFd m_epoll;
    std::vector<Worker> m_workers;
    std::deque<int> m_waiting;
    std::unordered_map<int, Connection> m_connections;
    std::vector<char> m_buffer = std::vector<char>(65536);
    int m_busy = 0;
    uint64_t m_turn = 0;
};

UniqueFd Listen(int port) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.Get(), 4096) != 0) {
        std::perror("relay-floor: listen");
        std::exit(1);
    }
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: relay-floor PORT FRONTS WORKERS_PER_FRONT FILE [WORK_US [QUEUE [POLL_US]]]\n");
        return 2;
    }
    Settings settings;
    settings.port = std::atoi(argv[1]);
    settings.fronts = std::atoi(argv[2]);
    settings.workersPerFront = std::atoi(argv[3]);
    settings.file = argv[4];
    settings.work = std::chrono::microseconds(argc > 5 ? std::atoi(argv[5]) : 0);
    settings.queue = static_cast<size_t>(std::max(argc > 6 ? std::atoi(argv[6]) : 1, 1));
    settings.poll = std::chrono::microseconds(argc > 7 ? std::atoi(argv[7]) : 0);
    signal(SIGPIPE, SIG_IGN);
    UniqueFd listener = Listen(settings.port);
    for (int i = 0; i < settings.fronts; ++i) {
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            Front(listener.Get(), settings).Run();
        }
    }
    while (wait(nullptr) > 0) {
    }
    return 0;
}
