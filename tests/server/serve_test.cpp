// zeda-webapi serve as a process: workers that crash or overrun, the bound
// on workers under load, how long a worker lives and what it keeps from one
// request to the next, the protocol's limits, the access log, trusted
// proxies, stopping, and the command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never goes back and ignores changes to the system's time, so the bounds the
// tests put on these durations hold whatever happens to the wall clock.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Signal 0 sends nothing and merely asks whether the process exists. ESRCH alone counts as gone: a
// process that may not be signalled gives EPERM, and a zombie still exists, so a true result also
// means that the process was reaped.
bool ProcessGone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// The process that served an echo request; 0 when the reply is no echo.
pid_t EchoPid(const zt::HttpReply& reply) {
    // A member the JSON lacks reads as null, and null converts to 0, so an error body without data
    // gives 0. Two failed replies therefore have equal pids, which is why the tests also check
    // that a pid is above 0.
    return static_cast<pid_t>(zt::ParseJson(reply.body)["data"]["pid"].asInt64());
}

// One worker at most, and one front, whose it is: every request goes to
// the same worker for as long as it lives.
zt::ServerOptions OneWorker(const std::string& configToml = "") {
    zt::ServerOptions options;
    options.args = {"--max-children", "1"};
    const std::string section = "[server]\n";
    // TOML refuses a table defined twice, so a configuration that begins with [server] gets the
    // fronts line spliced in behind that heading: "[server]\nworker_requests = 3\n" becomes
    // "[server]\nfronts = 1\nworker_requests = 3\n". Any other text is put behind a new [server]
    // heading, so it must not open that table again further down, and keys it has before its first
    // heading become the server's.
    options.configToml = configToml.rfind(section, 0) == 0
                             ? section + "fronts = 1\n" + configToml.substr(section.size())
                             : section + "fronts = 1\n" + configToml;
    return options;
}

TEST(Serve, CrashedChildGets500AndTheNextRequestIsServed) {
    zt::ServerProcess server;
    ASSERT_TRUE(server.Started()) << server.StartError();
    // The second round crashes a worker on a server that has already lost one, so recovery is
    // shown to work more than once.
    for (int round = 0; round < 2; ++round) {
        zt::HttpReply crashed = zt::Get(server.Port(), zt::EchoTarget("do=abort"));
        ASSERT_TRUE(crashed.ok) << crashed.error;
        EXPECT_EQ(crashed.status, 500);
        // The process that was to answer is dead, yet the client still gets a JSON error body and
        // not just a closed connection.
        EXPECT_EQ(zt::ParseJson(crashed.body)["error"]["code"], 100) << crashed.body;
        zt::HttpReply next = zt::Get(server.Port(), zt::EchoTarget());
        EXPECT_EQ(next.status, 200) << next.body;
    }
    EXPECT_NE(server.Log().find("for API ZEDA.Test.Echo ended before its reply"), std::string::npos) << server.Log();
    // Signal 6 is SIGABRT, which abort() raises. The log must name the signal as well as the API
    // whose request was lost.
    EXPECT_NE(server.Log().find(" ended by signal 6"), std::string::npos) << server.Log();
    // A worker's crash must not show in how the server itself ends: Stop gives 0 here, against 1
    // for the server that fails to start in DoesNotStartWithAMalformedModule.
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

TEST(Serve, ChildPastTheDeadlineIsKilledAndTheClientGets504) {
    zt::ServerOptions options;
    options.configToml = "[server]\nrequest_timeout_s = 1\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    Clock::time_point start = Clock::now();
    zt::HttpReply late = zt::Get(server.Port(), zt::EchoTarget("do=sleep&ms=20000"));
    double seconds = SecondsSince(start);
    ASSERT_TRUE(late.ok) << late.error;
    EXPECT_EQ(late.status, 504);
    EXPECT_EQ(zt::ParseJson(late.body)["error"]["code"], 100);
    // The deadline is 1 s and the handler would sleep for 20 s. The lower bound, with a little
    // slack, shows that the request was given its time; the upper one leaves room for a slow
    // machine but stays well below 20 s, so a server that waited for the handler would fail.
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(zt::Get(server.Port(), zt::EchoTarget("do=sleep&ms=10")).status, 200);
    EXPECT_NE(server.Log().find("outlived its deadline of 1 s"), std::string::npos);
}

TEST(Serve, ReplacesAWorkerThatCrashedOrOverranAndNeverUsesItAgain) {
    zt::ServerProcess server(OneWorker("[server]\nrequest_timeout_s = 1\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    struct Case {
        const char* what;
        const char* query;
        int status;
    };
    const Case cases[] = {{"crash", "do=abort", 500}, {"overrun", "do=sleep&ms=20000", 504}};
    // Both cases run on one server, so the worker that replaces the crashed one is the worker that
    // overruns next. Each round therefore reads its own pid first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t before = EchoPid(zt::Get(server.Port(), zt::EchoTarget()));
        ASSERT_GT(before, 0);
        // Two requests with the same pid show that a worker normally outlives a request. Without
        // this, a server that used a new process for each request would pass the check for a
        // changed pid below.
        ASSERT_EQ(EchoPid(zt::Get(server.Port(), zt::EchoTarget())), before) << "the worker serves on";
        EXPECT_EQ(zt::Get(server.Port(), zt::EchoTarget(c.query)).status, c.status);
        pid_t after = EchoPid(zt::Get(server.Port(), zt::EchoTarget()));
        // A failed reply would give 0, which also differs from the old pid, so the new one has to
        // be a real process before the difference means anything.
        EXPECT_GT(after, 0);
        EXPECT_NE(after, before);
        // By the time the next reply is in, the old worker has to be dead and reaped, not merely
        // taken out of use.
        EXPECT_TRUE(ProcessGone(before));
    }
}

// A stop lets the request in progress finish, and the one waiting behind
// it for the same worker.
TEST(Serve, AStopFinishesWhatWaitsForABusyWorker) {
    zt::ServerProcess server(OneWorker());
    ASSERT_TRUE(server.Started()) << server.StartError();
    zt::HttpReply running;
    zt::HttpReply waiting;
    // With one worker the order is fixed by time: this request holds it for 1000 ms, the second
    // arrives at about 300 ms and has to wait, and SIGTERM comes at about 600 ms, with some 400 ms
    // of the first still to run. The stop thus meets one request running and one not yet begun.
    std::thread first([&] { running = zt::Get(server.Port(), zt::EchoTarget("do=sleep&ms=1000")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread second([&] { waiting = zt::Get(server.Port(), zt::EchoTarget()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(server.Pid(), SIGTERM);
    // Each thread writes its reply through a reference to a local of the test, so both are joined
    // before either reply is read.
    second.join();
    first.join();
    EXPECT_EQ(running.status, 200) << running.raw.substr(0, 200);
    EXPECT_EQ(waiting.status, 200) << waiting.raw.substr(0, 200);
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

TEST(Serve, AWorkerKeepsNothingOfOneRequestForTheNext) {
    zt::ServerProcess server(OneWorker());
    ASSERT_TRUE(server.Started()) << server.StartError();
    // Only this first request sends the sharing header, so whatever the third reports of it can
    // have come only from what the worker kept.
    zt::HttpReply first = zt::Get(server.Port(), zt::EchoTarget(), "X-ZEDA-Sharing: first-link\r\n");
    zt::HttpReply dirty = zt::Get(server.Port(), zt::EchoTarget("do=dirty"));
    zt::HttpReply next = zt::Get(server.Port(), zt::EchoTarget());
    ASSERT_EQ(first.status, 200) << first.body;
    // This proves that the handler really ran its dirty branch; had it been refused, there would
    // be nothing to clean up and the comparisons below would show nothing.
    EXPECT_EQ(dirty.body, "dirty");
    ASSERT_EQ(next.status, 200) << next.body;
    Json::Value before = zt::ParseJson(first.body)["data"];
    Json::Value after = zt::ParseJson(next.body)["data"];
    ASSERT_TRUE(after.isObject()) << "the reply is the echo's alone: " << next.body;
    // This is the premise of the checks that follow: a fresh process would have a clean state
    // without any effort by the worker.
    EXPECT_EQ(after["pid"], before["pid"]) << "one worker served all three";
    EXPECT_EQ(before["sharing"], "first-link");
    EXPECT_TRUE(after["sharing"].isNull()) << "HTTP_X_ZEDA_SHARING of an earlier request";
    EXPECT_EQ(after["umask"], before["umask"]);
    EXPECT_EQ(after["limits"], before["limits"]);
    Json::Value environment = before["environ"];
    // The header's variable is the one difference expected between the two requests, so it is
    // taken out of the first environment. The rest must then be equal as a whole, which catches
    // variables added, changed or removed, without naming them.
    environment.removeMember("HTTP_X_ZEDA_SHARING");
    EXPECT_EQ(after["environ"], environment) << "nothing the dirty request set is left";
}

TEST(Serve, EndsAWorkerAfterItsRequestsAndAfterItsIdleTime) {
    // The two limits are tested one after the other. Requests 0 to 2 use up the first worker, and
    // 3 and 4 go to its successor, which then has one request left of its three, so its end later
    // on can come only from the idle time.
    zt::ServerProcess server(OneWorker("[server]\nworker_requests = 3\nworker_idle_s = 1\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        pids.push_back(EchoPid(zt::Get(server.Port(), zt::EchoTarget())));
    }
    EXPECT_EQ(pids[1], pids[0]);
    EXPECT_EQ(pids[2], pids[0]);
    EXPECT_NE(pids[3], pids[0]) << "three requests, then a fresh worker";
    EXPECT_EQ(pids[4], pids[3]);
    EXPECT_TRUE(ProcessGone(pids[0]));
    // The wait is well past the idle second, to leave time for the worker to be ended and reaped
    // as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(ProcessGone(pids[3])) << "idle for more than a second";
    pid_t later = EchoPid(zt::Get(server.Port(), zt::EchoTarget()));
    EXPECT_GT(later, 0);
    EXPECT_NE(later, pids[3]);
}

TEST(Serve, ReplacesAWorkerPastItsMaximumAgeEvenWhileItIsKeptBusy) {
    zt::ServerProcess server(OneWorker("[server]\nworker_max_age_s = 1\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    pid_t first = EchoPid(zt::Get(server.Port(), zt::EchoTarget()));
    ASSERT_GT(first, 0);
    pid_t last = first;
    // A request about every 50 ms keeps the worker from being idle for long, so its age is what
    // ends it. The loop stops at the first other pid, or after 3 s, three times the configured
    // age, so a worker that is never replaced fails the test and does not hang it.
    for (Clock::time_point start = Clock::now(); last == first && SecondsSince(start) < 3;) {
        last = EchoPid(zt::Get(server.Port(), zt::EchoTarget()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(last, first);
    // A failed request would have ended the loop with pid 0, which also differs from the first.
    EXPECT_GT(last, 0);
}

TEST(Serve, KeepsNoMoreIdleWorkersThanItsBoundsAllowBeyondASecond) {
    struct Case {
        const char* what;
        const char* bounds;
        size_t kept;
    };
    // Four workers become idle in both cases. The first bound leaves one of them. The second case
    // raises the bound per owner to 8, beyond reach, so that only the bound of 2 on all of them
    // can bring the number down.
    const Case cases[] = {
        {"per owner", "idle_workers_per_owner = 1\n", 1},  // those without a link count as one owner
        {"in all", "idle_workers_per_owner = 8\nidle_workers = 2\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::ServerOptions options;
        // Eight is above the four clients, so each request can have a worker of its own. With
        // prefork at 0 no other workers are started that would upset the exact counts below.
        options.args = {"--max-children", "8"};
        // The bounds are each front's, which keeps the workers it was given.
        options.configToml = std::string("[server]\nfronts = 1\nprefork = 0\n") + c.bounds;
        zt::ServerProcess server(options);
        ASSERT_TRUE(server.Started()) << server.StartError();
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) {
            // Each request holds its worker for 300 ms, long enough for the four to overlap; if
            // one ended before the next began, a worker could serve two and fewer than four would
            // exist.
            clients.emplace_back([&] { zt::Get(server.Port(), zt::EchoTarget("do=sleep&ms=300")); });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        // Read straight after the replies, this count shows that surplus workers are not ended at
        // once: the bounds take effect only after the workers have been idle for a while.
        EXPECT_EQ(server.Children().size(), 4u) << "just idle, all are kept";
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        EXPECT_EQ(server.Children().size(), c.kept);
    }
}

TEST(Serve, ServesManyClientsAtOnceWithinTheChildBound) {
    constexpr int kBound = 4;
    constexpr int kClients = 16;
    constexpr int kRequests = 200;
    zt::ServerOptions options;
    options.args = {"--max-children", std::to_string(kBound)};
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();

    std::atomic<bool> running{true};
    std::atomic<size_t> mostChildren{0};
    // The sampler looks at the number of children every half millisecond or so while the clients
    // run and keeps the highest it saw. It can miss a shorter peak, so it gives a lower bound for
    // the true maximum.
    std::thread sampler([&] {
        while (running) {
            size_t now = server.Children().size();
            size_t seen = mostChildren.load();
            // The weak exchange may fail without cause. A failure reloads seen with the current
            // maximum, and the loop then tries again only if this sample is still higher.
            while (now > seen && !mostChildren.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::atomic<int> next{0};
    std::atomic<int> correct{0};
    // Each client writes only to its own element, and the vector has its full size before the
    // threads start, so no lock is needed. The elements are read after the joins.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            // The shared counter hands each id to exactly one client. Ids 0 to 199 are sent, and
            // each of the 16 clients stops on drawing its first id of 200 or more, so the counter
            // ends at 216.
            for (int id = next++; id < kRequests; id = next++) {
                zt::HttpReply reply =
                    zt::Get(server.Port(), zt::EchoTarget("do=sleep&ms=5&names=id&id=" + std::to_string(id)));
                Json::Value seen = zt::ParseJson(reply.body)["data"]["params"]["id"]["value"];
                // The id sent must come back in the same client's reply, so a reply delivered to
                // the wrong client is caught even though its status is 200.
                if (reply.ok && reply.status == 200 && seen == id) {
                    ++correct;
                } else if (failures[client].empty()) {
                    failures[client] = std::to_string(id) + ": " + reply.error + " " + reply.raw.substr(0, 300);
                }
            }
        });
    }
    for (std::thread& thread : clients) {
        thread.join();
    }
    // The sampler is stopped only after the last client has finished, so it watches the whole
    // load.
    running = false;
    sampler.join();
    for (const std::string& failure : failures) {
        EXPECT_TRUE(failure.empty()) << failure;
    }
    EXPECT_EQ(correct.load(), kRequests);
    EXPECT_LE(mostChildren.load(), static_cast<size_t>(kBound));
    // Without a sign of overlap, the upper bound would also be met by a server that handled one
    // request at a time.
    EXPECT_GE(mostChildren.load(), 2u) << "the requests overlapped";
}

TEST(Serve, ContainsEachRequestWithTheConfiguredLimits) {
    zt::ServerOptions options;
    options.configToml = "[limits]\nmax_file_bytes = 100000\ncpu_s = 7\naddress_space_bytes = 3221225472\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    // The limits are those the process serving the request reports for itself, so this tests what
    // is in force there and not just that the configuration was read.
    Json::Value limits = zt::ParseJson(zt::Get(server.Port(), zt::EchoTarget()).body)["data"]["limits"];
    // The configuration above says nothing of core files, and still the limit has to be 0: a
    // crashing worker leaves no dump.
    EXPECT_EQ(limits["core"].asUInt64(), 0u);
    EXPECT_EQ(limits["cpu"].asUInt64(), 7u);
    EXPECT_EQ(limits["fsize"].asUInt64(), 100000u);
#if defined(ZEDA_SANITIZED)
    EXPECT_EQ(limits["as"], "unlimited") << "AddressSanitizer needs the address space";
#else
    EXPECT_EQ(limits["as"].asUInt64(), 3221225472u);
#endif
    // A reply that grows past the file size limit is refused, never cut.
    zt::HttpReply within = zt::Get(server.Port(), zt::EchoTarget("do=big&bytes=50000"));
    EXPECT_EQ(within.status, 200);
    EXPECT_EQ(within.body.size(), 50000u);
    zt::HttpReply beyond = zt::Get(server.Port(), zt::EchoTarget("do=big&bytes=200000"));
    EXPECT_EQ(beyond.status, 500);
    EXPECT_EQ(zt::ParseJson(beyond.body)["error"]["code"], 100) << beyond.body.substr(0, 100);
    // "File too large" is the text for EFBIG. A write past the file size limit also raises
    // SIGXFSZ, which by default ends the process; the error can be reported only where that signal
    // is ignored or handled. So this line also tells a refused reply from a worker that was
    // killed.
    EXPECT_NE(server.Log().find("writing the reply: File too large"), std::string::npos) << server.Log();
}

TEST(Serve, RefusesWhatExceedsTheLimitsOrIsNoAPIRequest) {
    zt::ServerOptions options;
    options.configToml = "[server]\nmax_request_line_bytes = 1024\nmax_header_bytes = 2048\nmax_body_bytes = 4096\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    std::string echo = zt::EchoTarget();
    struct Case {
        std::string what;
        std::string request;
        int status;
    };
    // The sizes lie on either side of the limits: 1100 letters against 1024 for the request line,
    // 2100 against 2048 for the header, 5000 against 4096 for the body, and 4000 within it. The
    // chunked body has the same 5000 bytes, 1388 in hexadecimal, but announces no total in its
    // header. The paths show that /webapi must end there or go on with a slash: /webapi/entry.cgi
    // is served and /webapix is not.
    const Case cases[] = {
        {"request line", "GET " + echo + "&x=" + std::string(1100, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
        {"header fields", "GET " + echo + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2100, 'a') + "\r\n\r\n", 431},
        {"body by length", "POST " + echo + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'), 413},
        {"chunked body", "POST " + echo + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
                             std::string(5000, 'a') + "\r\n0\r\n\r\n", 413},
        {"within limits", "POST " + echo + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\nContent-Type: text/plain\r\n\r\n" +
                              std::string(4000, 'a'), 200},
        {"method", "PUT " + echo + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"path", "GET /elsewhere?api=ZEDA.Test.Echo&version=1&method=get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"path prefix", "GET /webapix?api=ZEDA.Test.Echo&version=1&method=get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"path below", "GET /webapi/entry.cgi?api=ZEDA.Test.Echo&version=1&method=get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"garbage", "HELLO\r\n\r\n", 400},
        {"incomplete", "GET " + echo + " HTTP/1.1\r\nHost: x", 400},
        {"HTTP/1.0", "GET " + echo + " HTTP/1.0\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::HttpReply reply = zt::Exchange(server.Port(), c.request + (c.what == "incomplete" ? "" : ""));
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
        if (c.status != 200) {
            EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff") << "a refusal is never sniffed";
        }
        // HTTP requires a 405 to name the methods that are allowed, and HEAD belongs to the list
        // beside the two methods used here.
        if (c.status == 405) {
            EXPECT_EQ(reply.headers["allow"], "GET, HEAD, POST");
        }
    }
}

// Framing that two readers could take two ways is refused and the connection
// closed, so that nothing after it is read as a request of its own; what a
// chunked body carries after its last chunk is not the request's header.
TEST(Serve, RefusesAmbiguousFramingAndKeepsTrailersOutOfTheHeader) {
    zt::ServerOptions options;
    options.configToml = "[server]\nmax_request_line_bytes = 1024\nmax_header_bytes = 2048\nmax_body_bytes = 4096\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string echo = zt::EchoTarget();
    // This is a complete request placed where a body would be. A server that took the framing
    // another way, or read on after refusing, would answer it, and the count of replies below
    // would show that.
    const std::string smuggled = "GET " + zt::EchoTarget("y=smuggled") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Each field passed in must bring its own CRLF, since the helper adds only the empty line that
    // ends the header. The body follows as it is, with no length computed, so a case can declare
    // framing that does not fit it.
    auto post = [&](const std::string& version, const std::string& fields, const std::string& body) {
        return "POST " + echo + " " + version + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + body;
    };
    const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        std::string what;
        std::string request;
        int status;
    };
    // The statuses keep two refusals apart. When chunked is not the last coding, or is given twice
    // or in HTTP/1.0, the body's end is in doubt and the answer is 400. With "gzip, chunked" the
    // end is clear but the content cannot be decoded here, so it is 501. The last three cases have
    // decoded bodies of 5, 30 and 5 bytes, far below the body's limit, so what is refused is the
    // framing around them.
    const Case cases[] = {
        {"a last coding other than chunked", post("HTTP/1.1", "Transfer-Encoding: gzip\r\n", smuggled), 400},
        {"chunked, then another", post("HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", chunked + smuggled), 400},
        {"identity", post("HTTP/1.1", "Transfer-Encoding: identity\r\n", smuggled), 400},
        {"a name like chunked", post("HTTP/1.1", "Transfer-Encoding: xchunked\r\n", smuggled), 400},
        {"chunked twice", post("HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked), 400},
        {"a coding not decoded here", post("HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", chunked), 501},
        {"chunked in HTTP/1.0", post("HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunked + smuggled), 400},
        {"a bare LF ending the header", "GET " + echo + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\n", 400},
        {"a chunk extension past the header's limit",
         post("HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5;x=" + std::string(3000, 'e') + "\r\nhello\r\n0\r\n\r\n"), 400},
        {"extensions past it in all",
         post("HTTP/1.1", "Transfer-Encoding: chunked\r\n",
              [] {
                  std::string body;
                  for (int i = 0; i < 30; ++i) {
                      // An extension of about a hundred bytes is harmless alone, but thirty make
                      // some 3100 bytes against a limit of 2048, so the server has to add them up
                      // over the whole body; a check made chunk by chunk would let them through.
                      body += "1;x=" + std::string(100, 'e') + "\r\na\r\n";
                  }
                  return body + "0\r\n\r\n";
              }()),
         400},
        {"trailers past the header's limit",
         post("HTTP/1.1", "Transfer-Encoding: chunked\r\n",
              "5\r\nhello\r\n0\r\n" + [] {
                  std::string fields;
                  for (int i = 0; i < 40; ++i) {
                      // Again the sum is what counts: forty fields of more than a hundred bytes
                      // each come to over 4000, while any one of them would fit within the limit.
                      fields += "X-T" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
                  }
                  return fields;
              }() + "\r\n"),
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::HttpReply reply = zt::Exchange(server.Port(), c.request);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
        // The search starts at 1 to pass over the reply's own status line at 0, so a find means
        // that a second status line follows.
        EXPECT_EQ(reply.raw.find("HTTP/1.1", 1), std::string::npos) << "one reply, then the end: " << reply.raw;
    }

    // Trailers are read and dropped: none reaches the request's header.
    zt::HttpReply trailed = zt::Exchange(
        server.Port(), post("HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\nConnection: close\r\n",
                            "5\r\nhello\r\n0\r\nX-Trailer-Seen: yes\r\nHost: elsewhere\r\n\r\n"));
    ASSERT_EQ(trailed.status, 200) << trailed.raw.substr(0, 300);
    Json::Value environment = zt::ParseJson(trailed.body)["data"]["environ"];
    // CGI naming would turn the trailer X-Trailer-Seen into HTTP_X_TRAILER_SEEN. The second
    // trailer is a Host, a field the header already has, so the next check also shows that a
    // trailer cannot replace a value set before the body.
    EXPECT_FALSE(environment.isMember("HTTP_X_TRAILER_SEEN")) << trailed.body;
    EXPECT_EQ(environment["HTTP_HOST"].asString(), "127.0.0.1") << trailed.body;

    // Requests pipelined behind a body are the next requests, whatever their size.
    {
        // The fields of one such request take 1928 bytes with the empty line, just under the limit
        // of 2048, but two together exceed it. Bytes that arrive along with the first request must
        // therefore not be counted as part of its header.
        const std::string padded = "GET " + echo + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(1900, 'p') +
                                   "\r\n\r\n";
        for (const std::string& first :
             {post("HTTP/1.1", "Content-Length: 5\r\nContent-Type: text/plain\r\n", "hello"),
              post("HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n", chunked)}) {
            zt::ClientConnection client(server.Port());
            // All three requests go out in one send, so the server may read the later ones
            // together with the first body and has to keep what lies beyond that body's end.
            ASSERT_TRUE(client.Send(first + padded + padded));
            for (int i = 0; i < 3; ++i) {
                zt::HttpReply reply = client.ReadOne();
                ASSERT_TRUE(reply.ok) << reply.error;
                EXPECT_EQ(reply.status, 200) << "reply " << i << ": " << reply.raw.substr(0, 200);
            }
        }
    }

    // An HTTP/1.0 client that asks to be told to continue is not sent a 1xx.
    zt::HttpReply old = zt::Exchange(
        server.Port(), post("HTTP/1.0", "Expect: 100-continue\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n", "hello"));
    EXPECT_EQ(old.status, 200) << old.raw.substr(0, 200);
    // An interim reply would stand before the final one, so the first bytes received must already
    // be the 200. The status line says HTTP/1.1 although the client spoke 1.0.
    EXPECT_EQ(old.raw.rfind("HTTP/1.1 200", 0), 0u) << old.raw.substr(0, 200);
}

// The header's limit counts its fields however they arrive: the request line
// alone in a first segment, the fields a hundred bytes at a time.
TEST(Serve, TheHeaderLimitHoldsWhateverTheSegments) {
    zt::ServerOptions options;
    options.configToml = "[server]\nmax_request_line_bytes = 1024\nmax_header_bytes = 2048\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string line = "GET " + zt::EchoTarget("x=" + std::string(900, 'a')) + " HTTP/1.1\r\n";
    // The two sizes lie just below and just above the limit of 2048. The request line has more
    // than 900 bytes of its own, so line and fields together exceed 2048 in both cases, and the
    // 200 for 2040 shows that the line is not counted.
    for (const auto& [fieldBytes, status] : {std::pair<size_t, int>{2040, 200}, {2060, 431}}) {
        SCOPED_TRACE(fieldBytes);
        std::string fields = "Host: 127.0.0.1\r\nConnection: close\r\n";
        for (int i = 0; fields.size() + 2 < fieldBytes; ++i) {
            std::string field = "X-F" + std::to_string(i) + ": v\r\n";
            // Short fields are added while they leave two bytes for the empty line; then one
            // filler takes the rest, 7 of its bytes being "X-G: " and CRLF. For 2040 the short
            // fields end exactly at 2038 and no filler is needed. For 2060 they end at 2049, 9
            // bytes remain, and the filler has two letters. A new size must leave a rest of 0 or
            // at least 7, or the unsigned subtraction wraps around.
            fields += fields.size() + field.size() + 2 <= fieldBytes ? field : std::string("X-G: ") +
                std::string(fieldBytes - fields.size() - 2 - 7, 'g') + "\r\n";
        }
        fields += "\r\n";
        ASSERT_EQ(fields.size(), fieldBytes);
        zt::ClientConnection client(server.Port());
        ASSERT_TRUE(client.Send(line));
        // The pause makes it likely that the request line is read alone, before any field has
        // arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Either size makes 21 pieces, and the larger one passes 2048 only in the last, which
        // begins at byte 2000. The earlier sends therefore meet a server that has no reason yet to
        // refuse.
        for (size_t at = 0; at < fields.size(); at += 100) {
            ASSERT_TRUE(client.Send(fields.substr(at, 100)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        zt::HttpReply reply = client.ReadOne();
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, status);
    }
}

// The combined format, with the duration in ms last; the link id and the
// password never reach the log, neither in the target nor in the referer,
// and texts from outside come escaped.
TEST(Serve, WritesOneCombinedAccessLineWithoutTheSecrets) {
    zt::ServerProcess server;
    ASSERT_TRUE(server.Started()) << server.StartError();
    // A quote could end the log's quoted text early, and the byte ff is not valid UTF-8; both have
    // to come out as escapes, checked in group 5 below.
    const std::string headers =
        "Referer: http://127.0.0.1/s/secret-link-id?path=%2Fa\r\nUser-Agent: Agent \"007\" \xff\r\n";
    zt::HttpReply reply =
        zt::Get(server.Port(), zt::EchoTarget("_sharing_id=secret-link-id&password=secret-word&x=1"), headers);
    ASSERT_EQ(reply.status, 200);
    zt::Get(server.Port(), "/webapi?api=Odd%20Name%0A&version=1&method=get");
    // The server is stopped before its log is read, so the lines for both requests have been
    // written.
    ASSERT_EQ(server.Stop(), 0);
    std::string log = server.Log();
    // The first group stands for the start of a line, as the server's other messages may come
    // before it; the fields of interest therefore begin at group 2: query, body size, referer and
    // agent. The pattern demands status 200, so the refused request cannot match it.
    std::regex line(
        R"re((^|\n)127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /webapi\?([^ "]*) HTTP/1\.1" 200 (\d+) "([^"]*)" "([^"]*)" \d+\.\d{3}\n)re");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, line)) << log;
    EXPECT_NE(match[2].str().find("_sharing_id=***&password=***&x=1"), std::string::npos) << match[2];
    EXPECT_EQ(match[3].str(), std::to_string(reply.body.size()));
    // In the referer the link id is a part of the path and not a parameter, so it is masked behind
    // /s/ while the query after it is kept.
    EXPECT_EQ(match[4].str(), "http://127.0.0.1/s/***?path=%2Fa");
    EXPECT_EQ(match[5].str(), "Agent \\x22007\\x22 \\xff");
    // The encoded line feed stays as %0A in the log, so it cannot begin a new line, and the
    // referer and agent that were not sent are written as a dash.
    EXPECT_NE(log.find("\"GET /webapi?api=Odd%20Name%0A&version=1&method=get HTTP/1.1\" 400 38 \"-\" \"-\" "),
              std::string::npos)
        << log;
    // The whole log is searched, so the secrets must be missing from the server's other messages
    // as well as from the access lines.
    EXPECT_EQ(log.find("secret-link-id"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-word"), std::string::npos) << log;
}

// A request the front refuses before it has read it whole has a line of its
// own: its client, and no request line, whatever the connection carried
// before it.
TEST(Serve, LogsARequestRefusedUnreadAsItselfWithItsClient) {
    zt::ServerProcess server(OneWorker("[server]\nheader_timeout_s = 1\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    struct Case {
        const char* source;
        bool servedFirst;   // a good request on the connection before it
        std::string sent;   // then this, and the client's end closed when hangUp
        bool hangUp;
        int status;
    };
    // The header never ends. What follows decides the status: if the client closes its sending
    // side, no more can come and the answer is 400; if it stays silent, the header timeout of 1 s
    // passes and the answer is 408.
    const std::string cutShort = "GET " + zt::EchoTarget() + " HTTP/1.1\r\nHost: 127";
    const Case cases[] = {
        {"127.0.0.11", true, "GET /bad\x01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 400},
        {"127.0.0.12", true, cutShort, true, 400},
        {"127.0.0.13", true, cutShort, false, 408},
        {"127.0.0.14", false, "GET /bad\x01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        zt::ClientConnection client(server.Port(), c.source);
        ASSERT_TRUE(client.Connected());
        if (c.servedFirst) {
            ASSERT_TRUE(client.Send("GET " + zt::EchoTarget() +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: first-agent\r\n\r\n"));
            ASSERT_EQ(client.ReadOne().status, 200);
        }
        ASSERT_TRUE(client.Send(c.sent));
        if (c.hangUp) {
            // Only the sending side is closed, so the server sees the end of the input while the
            // client can still read the refusal.
            ASSERT_EQ(shutdown(client.Fd(), SHUT_WR), 0);
        }
        zt::HttpReply reply = client.ReadOne();
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status);
    }
    ASSERT_EQ(server.Stop(), 0);
    // The added line feed lets the first line of the log be found like the others, by a line feed
    // followed by its address.
    const std::string log = "\n" + server.Log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string from = "\n" + std::string(c.source) + " - - [";
        std::vector<std::string> lines;
        for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + 1)) {
            // The match begins at the line feed before the line, so the text starts one further on
            // and runs up to the next line feed.
            lines.push_back(log.substr(at + 1, log.find('\n', at + 1) - at - 1));
        }
        ASSERT_EQ(lines.size(), c.servedFirst ? 2u : 1u) << log;
        // The request line, referer and agent must all be dashes. The good request sent
        // first-agent on the same connection, so an agent here would mean that its details were
        // carried over into the refused request's line.
        const std::regex refused(R"re([^ ]+ - - \[[^\]]+\] "-" (\d+) \d+ "-" "-" \d+\.\d{3})re");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines.back(), match, refused)) << lines.back();
        EXPECT_EQ(match[1].str(), std::to_string(c.status));
    }
    EXPECT_EQ(log.find("\n- - - ["), std::string::npos) << log;
}

TEST(Serve, TakesTheClientFromATrustedProxyOnly) {
    const std::string headers = "X-Forwarded-For: 198.51.100.66, 203.0.113.7\r\nX-Forwarded-Proto: https\r\n";
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        zt::ServerOptions options;
        if (trusted) {
            options.configToml = "[server]\ntrusted_proxies = [\"127.0.0.1\"]\n";
        }
        zt::ServerProcess server(options);
        ASSERT_TRUE(server.Started()) << server.StartError();
        zt::HttpReply reply = zt::Get(server.Port(), zt::EchoTarget(), headers);
        Json::Value environment = zt::ParseJson(reply.body)["data"]["environ"];
        EXPECT_EQ(environment["REMOTE_ADDR"], trusted ? "203.0.113.7" : "127.0.0.1");
        // The forwarded protocol follows the same rule as the address: from an untrusted peer,
        // https must not make the request look encrypted.
        EXPECT_EQ(environment.isMember("HTTPS"), trusted);
        server.Stop();
        const std::string expected = std::string(trusted ? "203.0.113.7" : "127.0.0.1") + " - - [";
        EXPECT_NE(("\n" + server.Log()).find("\n" + expected), std::string::npos) << server.Log();
    }
}

TEST(Serve, StopsOnSigtermAfterTheRunningRequests) {
    zt::ServerProcess server;
    ASSERT_TRUE(server.Started()) << server.StartError();
    int port = server.Port();
    zt::HttpReply inFlight;
    std::thread client([&] { inFlight = zt::Get(port, zt::EchoTarget("do=sleep&ms=800")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The pids are taken while the workers still exist, since after the stop there would be none
    // to list, and the checks at the end need them.
    std::vector<pid_t> workers = server.Children();
    EXPECT_GE(workers.size(), 2u) << "the busy worker and idle ones";
    kill(server.Pid(), SIGTERM);
    client.join();
    EXPECT_EQ(inFlight.status, 200) << inFlight.error << inFlight.raw;
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    // With the server gone the connection itself must fail, so this looks at ok and not at a
    // status.
    EXPECT_FALSE(zt::Get(port, zt::EchoTarget()).ok) << "no longer listening";
    for (pid_t worker : workers) {
        EXPECT_TRUE(ProcessGone(worker)) << "worker " << worker << " outlived the server";
    }
}

// A keep-alive request still running when the stop begins is answered, with
// its connection closed after it: the server does not wait out the idle
// timeout for it.
TEST(Serve, AKeepAliveRequestRunningAtTheStopClosesItsConnection) {
    zt::ServerProcess server;
    ASSERT_TRUE(server.Started()) << server.StartError();
    zt::ClientConnection client(server.Port());
    // The request is HTTP/1.1 without a Connection field, so the connection would normally stay
    // open after the reply. The close expected below is thus the server's own decision, made
    // because of the stop.
    ASSERT_TRUE(client.Send("GET " + zt::EchoTarget("do=sleep&ms=800") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = std::chrono::steady_clock::now();
    kill(server.Pid(), SIGTERM);
    zt::HttpReply reply = client.ReadOne();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["connection"], "close");
    EXPECT_TRUE(client.ClosedWithin(2000));
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    // The request has about 500 ms left when the signal is sent, so most of the five seconds is
    // slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
}

TEST(Serve, DoesNotStartWithAMalformedModule) {
    zt::ServerOptions options;
    options.modulesDir = ZT_BAD_MODULE_DIR;
    zt::ServerProcess server(options);
    EXPECT_FALSE(server.Started());
    // The message has to lead to the fault: the module's file, the row of its table and the value
    // refused.
    EXPECT_NE(server.StartError().find("ZEDA.Test.Broken.so: API table row 1: version 0 is not positive"),
              std::string::npos)
        << server.StartError();
    EXPECT_EQ(server.Stop(), 1);
}

TEST(CommandLine, AnswersHelpAndVersionAndRefusesBadInputWithOneLine) {
    zt::RunResult help = zt::RunWebapi({"--help"}, {});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("serve "), std::string::npos) << help.out;
    zt::RunResult version = zt::RunWebapi({"--version"}, {});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("zeda-webapi ", 0), 0u) << version.out;

    zt::TempDir dir;
    zt::WriteFile(dir.Path() + "/bad.toml", "[server]\nmax_children = \"many\"\n");
    // This file is valid, so in the cases that use it the configuration gives no error of its own
    // and the message must come from the argument under test.
    zt::WriteFile(dir.Path() + "/good.toml", "data_dir = \"" + dir.Path() + "\"\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::string message;
    };
    // An error before a command is known begins with the program's name alone, a later one with
    // the command's name too. The case with ZEDA_CONFIG passes no --config and still gets the
    // error of the file it names, so the variable is really read.
    const Case cases[] = {
        {{}, {}, "zeda-webapi: no command given"},
        {{"frobnicate"}, {}, "zeda-webapi: The following argument was not expected: frobnicate"},
        {{"serve", "--config"}, {}, "zeda-webapi serve: --config"},
        {{"serve", "--config", dir.Path() + "/missing.toml"}, {}, "missing.toml"},
        {{"serve", "--config", dir.Path() + "/bad.toml"}, {}, "key 'server.max_children' must be an integer"},
        {{"serve"}, {"ZEDA_CONFIG=" + dir.Path() + "/bad.toml"}, "bad.toml: key 'server.max_children'"},
        {{"serve", "--config", dir.Path() + "/good.toml", "--bogus"}, {}, "zeda-webapi serve: The following argument was not expected: --bogus"},
        {{"serve", "--config", dir.Path() + "/good.toml", "--listen", "nowhere"}, {}, "zeda-webapi serve: --listen: 'nowhere' is not ADDRESS:PORT"},
        {{"serve", "--config", dir.Path() + "/good.toml", "--max-children", "0"}, {}, "zeda-webapi serve: --max-children:"},
        {{"cgi", "--config", dir.Path() + "/good.toml", "--extra"}, {}, "zeda-webapi cgi: The following argument was not expected: --extra"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        zt::RunResult run = zt::RunWebapi(c.args, c.environment);
        // Bad input ends with 2, apart from the 1 of a server that was started properly but could
        // not load its modules.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.rfind("zeda-webapi", 0), 0u) << run.err;
        // Exactly one line feed means that neither a usage text nor a second message comes with
        // the error.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

}  // namespace
