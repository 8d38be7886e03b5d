// Requests that go wrong on the server's side: one that outlives its
// deadline, and workers killed while a request waits. Neither may touch the
// others.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/e2e/media.h"
#include "tests/server/harness/processes.h"
#include "tests/e2e/replies.h"
#include "tests/e2e/world.h"
#include "tests/server/harness/server_process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDeadlineSeconds = 3;
// A login to a link that does not exist answers after the base delay, with
// nothing recorded: a slow request that can be repeated at will.
constexpr int kSlowLoginMs = 6000;
const std::string kNoSuchLink = "AAAAAAAAAAAAAAAAAAAAAA";

std::string SlowLoginRequest() {
    std::string body = "api=ZEDA.FolderSharing.Login&version=1&method=login&_sharing_id=" + kNoSuchLink +
                       "&password=guess";
    return "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The real uid of a process, as /proc says it; empty when it is gone.
std::string UidOf(pid_t pid) {
    std::string status = zt::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nUid:\t");
    return at == std::string::npos ? std::string() : status.substr(at + 6, status.find('\t', at + 6) - at - 6);
}

// Clients that keep asking for thumbnails and refusals, of both owners when
// there are two, until stopped; the first wrong answer of each.
class OthersAsking {
public:
    explicit OthersAsking(int port) : m_failures(8) {
        const Links& links = TheWorld().Link();
        m_requests = {
            {ThumbTarget(links.plainA, "path=/photos/album/wide.jpg"), true},
            {ThumbTarget(links.plainA, "path=/photos/album/../other.jpg"), false},
            {ThumbTarget(links.fileA, "path=/photos/pic.jpg"), true},
        };
        if (TheWorld().AsRoot()) {
            m_requests.push_back({ThumbTarget(links.plainB, "path=/photos/album/tall.png"), true});
        }
        for (size_t client = 0; client < m_failures.size(); ++client) {
            m_clients.emplace_back([this, port, client] { Ask(port, client); });
        }
    }
    ~OthersAsking() { Stop(); }
    OthersAsking(const OthersAsking&) = delete;
    OthersAsking& operator=(const OthersAsking&) = delete;

    void Stop() {
        m_running = false;
        for (std::thread& thread : m_clients) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    int Answered() const { return m_answered; }
    const std::vector<std::string>& Failures() const { return m_failures; }

private:
    struct Request {
        std::string target;
        bool served;
    };

    void Ask(int port, size_t client) {
        for (size_t i = client; m_running; ++i) {
            const Request& request = m_requests[i % m_requests.size()];
            zt::HttpReply reply = Get(request.target, "", port);
            bool right = request.served ? static_cast<bool>(IsThumbnail(reply)) : static_cast<bool>(IsNotFound(reply));
            if (!right && m_failures[client].empty()) {
                m_failures[client] = request.target + Shown(reply);
            }
            ++m_answered;
        }
    }

    std::vector<Request> m_requests;
    std::vector<std::string> m_failures;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_answered{0};
    std::vector<std::thread> m_clients;
};

class Faults : public WorldTest {
protected:
    void SetUp() override {
        WorldTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_server = std::make_unique<zt::ServerProcess>(TheWorld().OptionsWith(
            "faults", "request_timeout_s = " + std::to_string(kDeadlineSeconds) + "\n",
            "login_failure_base_delay_ms = " + std::to_string(kSlowLoginMs) + "\nlogin_failure_max_delay_ms = 8000\n"));
        ASSERT_TRUE(m_server->Started()) << m_server->StartError();
    }
    void TearDown() override {
        if (m_server) {
            EXPECT_EQ(m_server->Stop(), 0) << m_server->Log();
        }
    }

    int Port() const { return m_server->Port(); }

    std::unique_ptr<zt::ServerProcess> m_server;
};

TEST_F(Faults, ARequestPastTheDeadlineGets504AndTheNextIsServed) {
    Clock::time_point start = Clock::now();
    zt::PendingRequest slow(Port(), SlowLoginRequest());
    zt::HttpReply late = slow.Finish();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(IsError(late, 504, 100));
    EXPECT_GE(seconds, kDeadlineSeconds - 0.1);
    EXPECT_LT(seconds, kSlowLoginMs / 1000.0) << "ended by its deadline, not by its own end";
    EXPECT_TRUE(IsThumbnail(Get(ThumbTarget(TheWorld().Link().plainA, "path=/photos/album/wide.jpg"), "", Port())));
}

// A decoder that cannot be stopped (libheif decoding thousands of tiles in
// one call) takes its worker past the request's deadline, and the worker
// is ended. The next visitor who asks for it is not made to wait for that
// again: the thumbnail is remembered as one that could not be made.
TEST_F(Faults, AThumbnailWhoseWorkerWasEndedIsNotMadeAgain) {
    const std::string path = TheWorld().Dir() + "/share/album/tiles.heic";
    std::string error;
    ASSERT_TRUE(WriteTiledHeic(path, 78, error)) << error;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string target = ThumbTarget(TheWorld().Link().plainA, "path=/photos/album/tiles.heic");

    Clock::time_point start = Clock::now();
    zt::HttpReply first = Get(target, "", Port());
    double firstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(IsError(first, 504, 100)) << "the decode ended within the deadline: the file is no test";
    EXPECT_GE(firstSeconds, kDeadlineSeconds - 0.1);
    // Ended by the supervisor once the front has said so, which the reply
    // does not wait for.
    for (int i = 0; i < 100 && m_server->Log().find("ended by signal 9") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    start = Clock::now();
    zt::HttpReply again = Get(target, "", Port());
    double againSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(IsNotFound(again));
    EXPECT_LT(againSeconds, 1.0) << "decoded again";
    EXPECT_TRUE(IsThumbnail(Get(ThumbTarget(TheWorld().Link().plainA, "path=/photos/album/wide.jpg"), "", Port())));
    unlink(path.c_str());
}

// No process but a front holds a client's connection: the worker that
// checked a login is free at once while the front holds the refusal, and a
// worker killed meanwhile disturbs no request, the held one included.
TEST_F(Faults, AWorkerKilledBetweenRequestsDisturbsNoRequest) {
    if (!TheWorld().AsRoot()) {
        GTEST_SKIP() << "needs root: the workers without a link are told from the owners' by their account";
    }
    OthersAsking others(Port());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    zt::PendingRequest slow(Port(), SlowLoginRequest());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // checked, and held by now
    std::vector<pid_t> holders = zt::HoldersOfConnection(zt::Descendants(m_server->Pid()), Port(), slow.LocalPort());
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(zt::ReadFile("/proc/" + std::to_string(holders[0]) + "/comm"), "zeda-front\n");
    // The workers without a link (the front's account, not a front): the
    // login's among them.
    const std::string account = UidOf(holders[0]);
    int killed = 0;
    for (pid_t pid : zt::Descendants(m_server->Pid())) {
        if (UidOf(pid) == account && zt::ReadFile("/proc/" + std::to_string(pid) + "/comm") != "zeda-front\n") {
            killed += kill(pid, SIGKILL) == 0 ? 1 : 0;
        }
    }
    EXPECT_GE(killed, 1);
    // Held past the deadline, as it would have been without the kill.
    EXPECT_TRUE(IsError(slow.Finish(), 504, 100)) << "the held request is answered all the same";

    int beforeEnd = others.Answered();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    others.Stop();
    for (const std::string& failure : others.Failures()) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_GT(others.Answered(), beforeEnd) << "others were answered after the kill";
}

}  // namespace
}  // namespace e2e
