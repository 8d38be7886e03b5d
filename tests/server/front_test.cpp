// The front of serve as a client meets it: connections kept open across
// requests, the timeouts that close slow and idle ones, the connection
// limits per address and in all, one header limit wherever a request goes,
// and idle or trickling clients that do not slow anyone else down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/common/unique_fd.h"
#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/processes.h"
#include "tests/server/harness/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string GetRequest(const std::string& target, const std::string& headers = "",
                       const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string EchoId(int id) {
    return zt::EchoTarget("names=id&id=" + std::to_string(id));
}

Json::Value SeenId(const zt::HttpReply& reply) {
    return zt::ParseJson(reply.body)["data"]["params"]["id"]["value"];
}

// One front unless the keys say otherwise: the connection limits are each
// front's.
zt::ServerOptions WithServer(const std::string& serverKeys) {
    zt::ServerOptions options;
    options.configToml = "[server]\n" + serverKeys;
    if (serverKeys.find("fronts =") == std::string::npos) {
        options.configToml += "fronts = 1\n";
    }
    return options;
}

TEST(Front, KeepsAConnectionOpenForTheNextRequestUnlessTheClientSaysOtherwise) {
    zt::ServerProcess server(WithServer(""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    struct Case {
        const char* what;
        std::string version;
        std::string headers;
        bool staysOpen;
    };
    const Case cases[] = {
        {"HTTP/1.1", "HTTP/1.1", "", true},
        {"HTTP/1.1 with close", "HTTP/1.1", "Connection: close\r\n", false},
        {"HTTP/1.0", "HTTP/1.0", "", false},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::ClientConnection client(server.Port());
        ASSERT_TRUE(client.Connected());
        // A worker's reply, then the front's own (a path that is no API's).
        for (const std::string& target : {EchoId(1), std::string("/elsewhere")}) {
            ASSERT_TRUE(client.Send(GetRequest(target, c.headers, c.version)));
            zt::HttpReply reply = client.ReadOne();
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(reply.status, target == "/elsewhere" ? 404 : 200);
            EXPECT_EQ(reply.headers["connection"], c.staysOpen ? "keep-alive" : "close");
            if (!c.staysOpen) {
                EXPECT_TRUE(client.ClosedWithin(2000));
                break;
            }
        }
    }
}

// Clients that come one after another find every front waiting, and the
// kernel wakes the same one each time: the fronts share them out instead.
TEST(Front, FrontsShareOutKeepAliveClientsThatArriveOneAfterAnother) {
    zt::ServerProcess server(WithServer("fronts = 3\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    std::vector<std::unique_ptr<zt::ClientConnection>> clients;
    for (int id = 0; id < 15; ++id) {
        // Some time between clients, as between visitors: a paused front
        // looks again when woken, which a busy test machine may delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        clients.push_back(std::make_unique<zt::ClientConnection>(server.Port()));
        ASSERT_TRUE(clients.back()->Send(GetRequest(EchoId(id))));
        zt::HttpReply reply = clients.back()->ReadOne();
        ASSERT_TRUE(reply.ok) << reply.error;
        ASSERT_EQ(SeenId(reply), id);
    }
    std::vector<pid_t> fronts = server.Fronts();
    ASSERT_EQ(fronts.size(), 3u);
    std::vector<int> counts(fronts.size(), 0);
    for (const auto& client : clients) {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ASSERT_EQ(getsockname(client->Fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        std::vector<pid_t> holders = zt::HoldersOfConnection(fronts, server.Port(), ntohs(local.sin_port));
        ASSERT_EQ(holders.size(), 1u);
        ++counts[static_cast<size_t>(std::find(fronts.begin(), fronts.end(), holders[0]) - fronts.begin())];
    }
    std::string seen;
    for (int count : counts) {
        seen += std::to_string(count) + " ";
    }
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 15) << seen;
    EXPECT_LE(*std::max_element(counts.begin(), counts.end()) - *std::min_element(counts.begin(), counts.end()), 2)
        << "connections per front: " << seen;
    // Each still answers.
    for (int id = 0; id < 15; ++id) {
        ASSERT_TRUE(clients[static_cast<size_t>(id)]->Send(GetRequest(EchoId(100 + id))));
        zt::HttpReply reply = clients[static_cast<size_t>(id)]->ReadOne();
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(SeenId(reply), 100 + id);
    }
}

// The burst is larger than what the front reads from a socket at once, so
// that requests wait in the socket while earlier ones are with a worker.
TEST(Front, AnswersPipelinedRequestsInTheirOrder) {
    zt::ServerProcess server(WithServer(""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    zt::ClientConnection client(server.Port());
    const std::string padding = "X-Padding: " + std::string(1000, 'p') + "\r\n";
    constexpr int kRequests = 40;
    std::string burst;
    for (int id = 0; id < kRequests - 1; ++id) {
        burst += GetRequest(id == 2 ? "/elsewhere" : EchoId(id), padding);
    }
    burst += GetRequest(EchoId(kRequests - 1), "Connection: close\r\n");
    ASSERT_GT(burst.size(), 32768u);
    ASSERT_TRUE(client.Send(burst));
    for (int id = 0; id < kRequests; ++id) {
        SCOPED_TRACE(id);
        zt::HttpReply reply = client.ReadOne();
        ASSERT_TRUE(reply.ok) << reply.error;
        if (id == 2) {
            EXPECT_EQ(reply.status, 404);
        } else {
            EXPECT_EQ(SeenId(reply), id);
        }
    }
    EXPECT_TRUE(client.ClosedWithin(2000));
}

// Requests the front answers itself, pipelined in one write, are answered a
// turn of the loop apart: what the client sends or ends meanwhile comes after
// them, not in their place.
TEST(Front, BytesArrivingBehindPipelinedRequestsWaitForThem) {
    zt::ServerProcess server(WithServer(""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    constexpr int kRequests = 250;
    std::string burst;
    for (int i = 0; i < kRequests; ++i) {
        burst += GetRequest("/elsewhere");
    }
    for (bool halfClose : {false, true}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(halfClose ? "half-closed" : "a request more") + ", round " +
                         std::to_string(round));
            zt::ClientConnection client(server.Port());
            ASSERT_TRUE(client.Send(burst));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (halfClose) {
                ASSERT_EQ(shutdown(client.Fd(), SHUT_WR), 0);
            } else {
                ASSERT_TRUE(client.Send(GetRequest(EchoId(kRequests), "Connection: close\r\n")));
            }
            for (int i = 0; i < kRequests; ++i) {
                zt::HttpReply reply = client.ReadOne();
                ASSERT_TRUE(reply.ok) << "reply " << i << ": " << reply.error;
                ASSERT_EQ(reply.status, 404) << "reply " << i;
            }
            if (!halfClose) {
                zt::HttpReply last = client.ReadOne();
                ASSERT_TRUE(last.ok) << last.error;
                EXPECT_EQ(SeenId(last), kRequests);
            }
            EXPECT_TRUE(client.ClosedWithin(2000));
        }
    }
}

TEST(Front, ClosesSlowAndIdleConnectionsAtTheirTimeouts) {
    zt::ServerProcess server(WithServer("header_timeout_s = 1\nbody_timeout_s = 1\nkeepalive_timeout_s = 1\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    struct Case {
        const char* what;
        std::string sent;  // and then nothing more
        int status;        // 0: closed without a reply
    };
    const Case cases[] = {
        {"silent from the start", "", 0},
        {"header never ends", "GET " + zt::EchoTarget() + " HTTP/1.1\r\nHost: x\r\n", 408},
        {"body never ends", "POST " + zt::EchoTarget() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc", 408},
        {"idle after a reply", GetRequest(zt::EchoTarget()), 200},
    };
    std::vector<std::unique_ptr<zt::ClientConnection>> clients;
    Clock::time_point start = Clock::now();
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<zt::ClientConnection>(server.Port()));
        ASSERT_TRUE(clients.back()->Send(c.sent));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].status != 0) {
            zt::HttpReply reply = clients[i]->ReadOne();
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(reply.status, cases[i].status);
        }
        EXPECT_TRUE(clients[i]->ClosedWithin(3000));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.0);
}

TEST(Front, LimitsConnectionsPerClientAddressAndInAll) {
    zt::ServerProcess server(WithServer("max_connections_per_address = 3\nmax_connections = 5\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    auto served = [&](const std::string& source) {
        zt::ClientConnection client(server.Port(), source);
        zt::HttpReply reply = client.Send(GetRequest(EchoId(7))) ? client.ReadOne() : zt::HttpReply();
        return reply.ok ? reply.status : 0;
    };
    std::vector<std::unique_ptr<zt::ClientConnection>> held;
    auto hold = [&](const std::string& source) {
        held.push_back(std::make_unique<zt::ClientConnection>(server.Port(), source));
        // One request through, so that the front has surely taken it.
        return held.back()->Send(GetRequest(EchoId(1))) && held.back()->ReadOne().status == 200;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(hold("127.0.0.1"));
    }
    EXPECT_EQ(served("127.0.0.1"), 503) << "a fourth from the same address";
    EXPECT_EQ(served("127.0.0.2"), 200) << "another address is served";
    ASSERT_TRUE(hold("127.0.0.2"));
    ASSERT_TRUE(hold("127.0.0.3"));
    EXPECT_EQ(served("127.0.0.4"), 503) << "five are open in all";
    held.erase(held.begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(served("127.0.0.1"), 200) << "room again once one closed";
}

// Behind a reverse proxy every client comes from the proxy's address.
TEST(Front, ATrustedProxyIsNotHeldToThePerAddressLimit) {
    zt::ServerProcess server(WithServer("max_connections_per_address = 2\ntrusted_proxies = [\"127.0.0.1\"]\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    std::vector<std::unique_ptr<zt::ClientConnection>> held;
    for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
        held.push_back(std::make_unique<zt::ClientConnection>(server.Port(), source));
        ASSERT_TRUE(held.back()->Send(GetRequest(EchoId(1))));
        EXPECT_EQ(held.back()->ReadOne().status, 200) << source;
    }
    zt::ClientConnection third(server.Port(), "127.0.0.2");
    zt::HttpReply refused = third.Send(GetRequest(EchoId(1))) ? third.ReadOne() : zt::HttpReply();
    EXPECT_EQ(refused.status, 503) << "another address still is";
}

TEST(Front, RefusesAHeaderOverTheLimitWhereverTheRequestGoes) {
    zt::ServerProcess server(WithServer("max_header_bytes = 16384\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    for (const std::string& target : {zt::EchoTarget(), std::string("/s/abcdef"), std::string("/elsewhere")}) {
        SCOPED_TRACE(target);
        for (size_t size : {15u << 10, 17u << 10}) {
            zt::HttpReply reply = zt::Exchange(server.Port(), GetRequest(target, "X-Big: " + std::string(size, 'a') +
                                                                                     "\r\nConnection: close\r\n"));
            ASSERT_TRUE(reply.ok) << reply.error;
            if (size > 16384) {
                EXPECT_EQ(reply.status, 431);
            } else {
                EXPECT_NE(reply.status, 431);
                EXPECT_LT(reply.status, 500);
            }
        }
    }
}

TEST(Front, AnHttp11RequestNeedsExactlyOneHost) {
    zt::ServerProcess server(WithServer(""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::string target = EchoId(7);
    const Case cases[] = {
        {"HTTP/1.1 with one Host", GetRequest(target, "Connection: close\r\n"), 200},
        {"HTTP/1.1 without Host", "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"HTTP/1.1 with two", GetRequest(target, "Host: elsewhere.example\r\nConnection: close\r\n"), 400},
        {"HTTP/1.0 without Host", "GET " + target + " HTTP/1.0\r\n\r\n", 200},
        {"HTTP/1.0 with two", "GET " + target + " HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::HttpReply reply = zt::Exchange(server.Port(), c.request);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status);
    }
}

// Latency of one more client while many hold connections open doing
// nothing, or trickle a header a byte at a time.
TEST(Front, IdleAndTricklingClientsDoNotSlowOthersDown) {
    constexpr int kIdle = 200;
    constexpr int kTrickling = 50;
    constexpr int kAddresses = 5;  // within the per-address limit of 64
    constexpr int kProbes = 150;
    zt::ServerProcess server(WithServer(""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    auto probe = [&](std::vector<double>& millis, int& errors) {
        for (int i = 0; i < kProbes; ++i) {
            Clock::time_point start = Clock::now();
            zt::HttpReply reply = zt::Get(server.Port(), EchoId(i));
            millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            errors += reply.ok && reply.status == 200 && SeenId(reply) == i ? 0 : 1;
        }
        std::sort(millis.begin(), millis.end());
    };
    std::vector<double> calm;
    int calmErrors = 0;
    probe(calm, calmErrors);

    std::vector<std::unique_ptr<zt::ClientConnection>> attackers;
    for (int i = 0; i < kIdle + kTrickling; ++i) {
        attackers.push_back(
            std::make_unique<zt::ClientConnection>(server.Port(), "127.0.0." + std::to_string(10 + i % kAddresses)));
        ASSERT_TRUE(attackers.back()->Connected());
    }
    std::atomic<bool> attacking{true};
    std::thread trickle([&] {
        const std::string header = "GET " + zt::EchoTarget() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a');
        for (size_t at = 0; attacking && at < header.size(); ++at) {
            for (int i = kIdle; i < kIdle + kTrickling; ++i) {
                attackers[static_cast<size_t>(i)]->Send(header.substr(at, 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::vector<double> attacked;
    int attackedErrors = 0;
    probe(attacked, attackedErrors);
    long frontKiB = 0;
    for (pid_t front : server.Fronts()) {
        frontKiB = std::max(frontKiB, zt::RssKiB(front));
    }
    attacking = false;
    trickle.join();

    auto at = [](const std::vector<double>& sorted, double q) { return sorted[static_cast<size_t>(q * (sorted.size() - 1))]; };
    std::printf("calm p50 %.2f ms p99 %.2f ms; with %d idle and %d trickling: p50 %.2f ms p99 %.2f ms; front %ld KiB\n",
                at(calm, 0.5), at(calm, 0.99), kIdle, kTrickling, at(attacked, 0.5), at(attacked, 0.99), frontKiB);
    EXPECT_EQ(calmErrors, 0);
    EXPECT_EQ(attackedErrors, 0);
    // A millisecond of slack: at these latencies the machine's own noise
    // is of that order.
    EXPECT_LE(at(attacked, 0.5), 1.5 * at(calm, 0.5) + 1.0);
    EXPECT_LE(at(attacked, 0.99), 3.0 * at(calm, 0.99) + 1.0);
    EXPECT_LT(frontKiB, 100 * 1024);
}

// A network of the test's own (a namespace, its loopback up with addresses
// of one IPv6 /64 on it), left when the object goes.
class OneIPv6Network {
public:
    OneIPv6Network(const std::string& prefix, int addresses) : m_saved(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
        m_entered = m_saved.Valid() && unshare(CLONE_NEWNET) == 0;
        m_ready = m_entered && LoopbackUp();
        for (int i = 1; m_ready && i <= addresses; ++i) {
            m_ready = Add(prefix + std::to_string(i));
        }
    }
    ~OneIPv6Network() {
        if (m_entered) {
            setns(m_saved.Get(), CLONE_NEWNET);
        }
    }
    OneIPv6Network(const OneIPv6Network&) = delete;
    OneIPv6Network& operator=(const OneIPv6Network&) = delete;

    bool Ready() const { return m_ready; }

private:
    static bool LoopbackUp() {
        const common::UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(control.Get(), SIOCGIFFLAGS, &request) != 0) {
            return false;
        }
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        return ioctl(control.Get(), SIOCSIFFLAGS, &request) == 0;
    }
    static bool Add(const std::string& address) {
        struct {
            in6_addr address;
            uint32_t prefixLength;
            int interfaceIndex;
        } request{};
        request.prefixLength = 128;
        request.interfaceIndex = static_cast<int>(if_nametoindex("lo"));
        const common::UniqueFd control(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        return inet_pton(AF_INET6, address.c_str(), &request.address) == 1 &&
               ioctl(control.Get(), SIOCSIFADDR, &request) == 0;
    }

    common::UniqueFd m_saved;
    bool m_entered = false;
    bool m_ready = false;
};

// A TCP connection from source to [server]:port; invalid when none was made.
common::UniqueFd ConnectIPv6(const std::string& source, const std::string& server, int port) {
    common::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, source.c_str(), &local.sin6_addr) != 1 ||
        inet_pton(AF_INET6, server.c_str(), &remote.sin6_addr) != 1 ||
        bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        return common::UniqueFd();
    }
    return fd;
}

// One host holds a whole IPv6 /64 and may connect from any address of it:
// the bound of connections per client counts the /64, or it would hold
// nobody back.
TEST(Front, AnIPv6ClientsConnectionsCountAgainstItsSlash64) {
    const std::string prefix = "fd7a:1:2:3::";
    const OneIPv6Network network(prefix, 20);
    if (!network.Ready()) {
        GTEST_SKIP() << "no network namespace of the test's own (needs root)";
    }
    zt::ServerOptions options = WithServer("max_connections_per_address = 4\n");
    options.listen = "[" + prefix + "1]:0";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    std::vector<common::UniqueFd> connections;
    for (int i = 1; i <= 20; ++i) {
        connections.push_back(ConnectIPv6(prefix + std::to_string(i), prefix + "1", server.Port()));
        ASSERT_TRUE(connections.back().Valid()) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int held = 0;
    for (const common::UniqueFd& connection : connections) {
        pollfd ready{connection.Get(), POLLIN, 0};
        held += poll(&ready, 1, 0) == 0 ? 1 : 0;  // a refused one has the server's end of it to read
    }
    EXPECT_EQ(held, 4) << "of 20 connections from 20 addresses of one /64";
    EXPECT_EQ(server.Stop(), 0);
}

// serve through prlimit: its one front may open at most kFewDescriptors.
constexpr long kFewDescriptors = 64;

zt::ServerOptions WithFewDescriptors(const std::string& settings) {
    zt::ServerOptions options = WithServer("max_connections_per_address = 1000\n" + settings);
    options.launcher = {"/usr/bin/prlimit", "--nofile=" + std::to_string(kFewDescriptors)};
    return options;
}

// Twice the front's descriptors of idle connections: it runs out of them.
std::vector<std::unique_ptr<zt::ClientConnection>> Exhaust(int port) {
    std::vector<std::unique_ptr<zt::ClientConnection>> held;
    for (long i = 0; i < 2 * kFewDescriptors; ++i) {
        held.push_back(std::make_unique<zt::ClientConnection>(port));
        EXPECT_TRUE(held.back()->Connected());
    }
    return held;
}

// A front at its limit of open descriptors cannot take the connections that
// queue: it waits for some of its own to close, instead of trying again at
// once, every turn of its loop, with a log line each time.
TEST(Front, OutOfDescriptorsAFrontWaitsForThemWithoutSpinning) {
    zt::ServerProcess server(WithFewDescriptors(""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    ASSERT_EQ(zt::Get(server.Port(), EchoId(0)).status, 200) << server.Log();
    std::vector<pid_t> fronts = server.Fronts();
    ASSERT_EQ(fronts.size(), 1u);
    if (zt::OpenFileLimit(fronts[0]) > kFewDescriptors) {
        GTEST_SKIP() << "serve raised its hard limit of open descriptors (CAP_SYS_RESOURCE)";
    }
    std::vector<std::unique_ptr<zt::ClientConnection>> held = Exhaust(server.Port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = zt::CpuSeconds(fronts[0]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = zt::CpuSeconds(fronts[0]) - before;
    held.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    zt::HttpReply reply = zt::Get(server.Port(), EchoId(1));
    EXPECT_EQ(reply.status, 200) << "served again once connections closed: " << reply.error;
    EXPECT_LT(used, 0.25) << "CPU seconds the front used in a second at its limit";
    const std::string log = server.Log();
    size_t lines = 0;
    for (size_t at = log.find("accept: "); at != std::string::npos; at = log.find("accept: ", at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines, 2u) << log.substr(0, 2000);
}

// A worker given to a front that has no descriptor free to receive it is
// lost on the way; the front still counts it as asked for, and once it asks
// for no more than it waits for, a request of that kind would never get a
// worker again, however many descriptors come free.
TEST(Front, AWorkerLostToAFrontOutOfDescriptorsIsAskedForAgainLater) {
    zt::ServerProcess server(WithFewDescriptors("worker_idle_s = 1\nrequest_timeout_s = 2\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    zt::ClientConnection kept(server.Port());
    ASSERT_TRUE(kept.Send(GetRequest(EchoId(1))));
    ASSERT_EQ(kept.ReadOne().status, 200);
    std::vector<pid_t> fronts = server.Fronts();
    ASSERT_EQ(fronts.size(), 1u);
    if (zt::OpenFileLimit(fronts[0]) > kFewDescriptors) {
        GTEST_SKIP() << "serve raised its hard limit of open descriptors (CAP_SYS_RESOURCE)";
    }
    std::vector<std::unique_ptr<zt::ClientConnection>> held = Exhaust(server.Port());
    // The front lets its idle worker go, and a queued connection takes the
    // descriptor: the next worker it is given finds none.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(kept.Send(GetRequest(EchoId(2))));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    held.clear();
    zt::HttpReply starved = kept.ReadOne();
    EXPECT_TRUE(starved.status == 504 || starved.status == 200) << starved.status << " " << starved.error;
    for (int id = 3; id < 6; ++id) {
        zt::HttpReply reply = zt::Get(server.Port(), EchoId(id));
        EXPECT_EQ(reply.status, 200) << "descriptors free again, request " << id << ": " << reply.error;
    }
}

// The fronts, and the worker that ran a request without a link: each
// field of /proc/PID/status that tells what the process may do.
TEST(Front, ProcessesThatReadVisitorsRequestsRunUnprivilegedAndFiltered) {
    zt::ServerProcess server(WithServer("fronts = 2\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    zt::HttpReply echo = zt::Get(server.Port(), zt::EchoTarget());
    ASSERT_EQ(echo.status, 200) << echo.body;
    std::vector<pid_t> readers = server.Fronts();
    EXPECT_EQ(readers.size(), 2u);
    readers.push_back(static_cast<pid_t>(zt::ParseJson(echo.body)["data"]["pid"].asInt64()));
    for (pid_t pid : readers) {
        SCOPED_TRACE(pid);
        std::map<std::string, std::string> fields;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                fields[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
            }
        }
        ASSERT_FALSE(fields.empty());
        std::istringstream uids(fields["Uid"]);
        for (int i = 0; i < 4; ++i) {
            long uid = -1;
            uids >> uid;
            EXPECT_GT(uid, 0) << "Uid: " << fields["Uid"];
        }
        EXPECT_EQ(fields["CapEff"], "0000000000000000");
        EXPECT_EQ(fields["CapPrm"], "0000000000000000");
        EXPECT_EQ(fields["NoNewPrivs"], "1");
        EXPECT_EQ(fields["Seccomp"], "2");
    }
}

}  // namespace
