// Password guessing as an attacker would try it: from many addresses at
// once, against one link, through real HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "tests/e2e/replies.h"
#include "tests/e2e/store.h"
#include "tests/e2e/world.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBudget = 20;        // wrong passwords a link checks per hour
constexpr int kRefusalMs = 300;    // every refusal's time, well above the check's
constexpr const char* kRight = "the budget holds, whoever asks";

struct Guess {
    std::string source;     // the IPv4 address the connection comes from
    std::string forwarded;  // X-Forwarded-For, sent from the trusted proxy
};

std::string LoginRequest(const std::string& link, const std::string& password, const std::string& forwarded) {
    std::string body = "api=ZEDA.FolderSharing.Login&version=1&method=login&_sharing_id=" + zt::Encode(link) +
                       "&password=" + zt::Encode(password);
    return "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           (forwarded.empty() ? std::string() : "X-Forwarded-For: " + forwarded + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Guessing : public WorldTest {
protected:
    void SetUp() override {
        WorldTest::SetUp();
        E2E_REQUIRE_ROOT();
        m_server = std::make_unique<zt::ServerProcess>(TheWorld().OptionsWith(
            "guessing", "trusted_proxies = [\"127.0.0.1\"]\nmax_children = 16\n",
            "login_failures_per_link_per_hour = " + std::to_string(kBudget) +
                "\nlogin_failure_base_delay_ms = " + std::to_string(kRefusalMs) + "\n"));
        ASSERT_TRUE(m_server->Started()) << m_server->StartError();
    }

    std::string NewLink() {
        zt::RunResult run = TheWorld().Command(
            {"link", "create", "--owner", TheWorld().OwnerA(), "--path", "/photos/album", "--password-stdin"},
            std::string(kRight) + "\n");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out.substr(0, run.out.find('\n'));
    }

    zt::HttpReply Login(const std::string& link, const std::string& password, const Guess& from) {
        return zt::ExchangeFrom(from.source, m_server->Port(), LoginRequest(link, password, from.forwarded));
    }

    // The time each login takes, sequentially, each from its own client.
    std::vector<double> Timed(const std::string& link, const std::vector<Guess>& clients) {
        std::vector<double> ms;
        for (const Guess& client : clients) {
            Clock::time_point start = Clock::now();
            zt::HttpReply reply = Login(link, "wrong", client);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            EXPECT_TRUE(IsError(reply, 403, 407)) << Shown(reply);
        }
        std::sort(ms.begin(), ms.end());
        return ms;
    }

    std::unique_ptr<zt::ServerProcess> m_server;
};

// 250 sources of 127.1.0.0/16 and 250 IPv6 /64s through the proxy.
std::vector<Guess> ManyClients() {
    std::vector<Guess> clients;
    for (int i = 0; i < 250; ++i) {
        clients.push_back({"127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200), ""});
        char v6[64];
        std::snprintf(v6, sizeof v6, "2001:db8:%x:%x::1", 0x100 + i / 16, i % 16);
        clients.push_back({"127.0.0.1", v6});
    }
    return clients;
}

TEST_F(Guessing, FiveHundredAddressesCheckNoMoreThanTheLinksBudget) {
    const std::string link = NewLink();
    const std::vector<Guess> clients = ManyClients();
    std::atomic<size_t> next{0};
    std::atomic<int> refused{0};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < clients.size();) {
                refused += IsError(Login(link, "guess " + std::to_string(i), clients[i]), 403, 407) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_LT(seconds, 60) << "the guesses took longer than the budget's first refill";
    EXPECT_EQ(refused.load(), 500);
    const std::string database = TheWorld().Database();
    const int64_t checked = CountedClients(database, "127.1.%") + CountedClients(database, "2001:db8:%");
    EXPECT_EQ(checked, kBudget) << "of 500 guesses in " << seconds << " s";
    std::printf("[ figures  ] 500 guesses from 500 clients in %.1f s: %lld checked (budget %d)\n", seconds,
                static_cast<long long>(checked), kBudget);

    // The budget is spent: a visitor with the right password is refused
    // like a wrong one, from a new address and through the proxy alike.
    for (const Guess& visitor : {Guess{"127.2.0.1", ""}, Guess{"127.0.0.1", "2001:db8:ffff::1"}}) {
        zt::HttpReply held = Login(link, kRight, visitor);
        EXPECT_TRUE(IsError(held, 403, 407)) << Shown(held);
        EXPECT_EQ(held.headers.count("set-cookie"), 0u);
    }
    // Another link is untouched.
    zt::HttpReply other = Login(NewLink(), kRight, Guess{"127.2.0.2", ""});
    EXPECT_EQ(other.status, 200) << Shown(other);
}

TEST_F(Guessing, ThrottledAndCheckedRefusalsTakeTheSameTime) {
    const std::string spent = NewLink();
    std::vector<Guess> clients;
    for (int i = 0; i < kBudget; ++i) {
        clients.push_back({"127.3.0." + std::to_string(1 + i), ""});
    }
    const std::vector<double> checked = Timed(spent, clients);
    std::vector<Guess> more;
    for (int i = 0; i < kBudget; ++i) {
        more.push_back({"127.3.1." + std::to_string(1 + i), ""});
    }
    const std::vector<double> throttled = Timed(spent, more);
    ASSERT_EQ(CountedClients(TheWorld().Database(), "127.3.1.%"), 0) << "the second round was not throttled";
    const double checkedMedian = checked[checked.size() / 2];
    const double throttledMedian = throttled[throttled.size() / 2];
    std::printf("[ figures  ] refusal median: checked %.1f ms, throttled %.1f ms (ratio %.3f)\n", checkedMedian,
                throttledMedian, throttledMedian / checkedMedian);
    EXPECT_NEAR(throttledMedian / checkedMedian, 1.0, 0.2);
    EXPECT_GE(throttled.front(), kRefusalMs);
    EXPECT_GE(checked.front(), kRefusalMs);
}

// A refusal's wait is a timer of the front: the worker that checked the
// password is free at once. Two workers, eight wrong logins at once, each
// held 1.5 s: another client's requests, run by the same workers, are not
// held behind them.
TEST_F(Guessing, HeldRefusalsDoNotTieUpTheWorkers) {
    constexpr int kHeldMs = 1500;
    zt::ServerProcess server(TheWorld().OptionsWith(
        "held", "max_children = 2\nfronts = 1\n",
        "login_failures_per_link_per_hour = 1000\nlogin_failure_base_delay_ms = " + std::to_string(kHeldMs) + "\n"));
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string link = NewLink();
    std::vector<double> loginMs(8);
    std::vector<std::thread> guessers;
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < loginMs.size(); ++i) {
        guessers.emplace_back([&, i] {
            zt::HttpReply reply = zt::ExchangeFrom("127.4.0." + std::to_string(1 + i), server.Port(),
                                                   LoginRequest(link, "wrong", ""));
            loginMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            EXPECT_TRUE(IsError(reply, 403, 407)) << Shown(reply);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the logins are checked and held by now
    std::vector<double> otherMs;
    const std::string other = "/webapi?api=ZEDA.FolderSharing.Thumb&version=2&method=get&size=small&path=%2Fx";
    while (otherMs.size() < 10) {
        Clock::time_point sent = Clock::now();
        zt::HttpReply reply = zt::ExchangeFrom("127.4.1.1", server.Port(),
                                               "GET " + other + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        otherMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        EXPECT_TRUE(IsError(reply, 403, 407)) << Shown(reply);
    }
    for (std::thread& guesser : guessers) {
        guesser.join();
    }
    std::sort(otherMs.begin(), otherMs.end());
    std::sort(loginMs.begin(), loginMs.end());
    std::printf("[ figures  ] 8 held logins on 2 workers: another client's median %.1f ms; logins %.0f to %.0f ms\n",
                otherMs[otherMs.size() / 2], loginMs.front(), loginMs.back());
    EXPECT_LT(otherMs[otherMs.size() / 2], 200.0) << "held behind the refusals";
    EXPECT_GE(loginMs.front(), kHeldMs);
    EXPECT_LT(loginMs.back(), 2.0 * kHeldMs) << "the eight were held side by side, not two at a time";
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

}  // namespace
}  // namespace e2e
