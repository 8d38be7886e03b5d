// serve on SIGHUP: the settings that can change live are taken in without a
// restart (one log line says what changed and what needs a restart), the
// workers forked with the old ones are replaced once their request is done,
// and a file that does not load leaves everything as it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"
#include "tests/support/scratch_dir.h"

namespace {

pid_t EchoPid(const zt::HttpReply& reply) {
    return static_cast<pid_t>(zt::ParseJson(reply.body)["data"]["pid"].asInt64());
}

// Waits for text to appear in the server's log, up to two seconds.
bool LogShows(const zt::ServerProcess& server, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
        if (server.Log().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Reload, SighupTakesInLiveSettingsAndNamesWhatNeedsARestart) {
    zt::ServerOptions options;
    options.args = {"--max-children", "2"};
    options.configToml = "[server]\nmax_request_line_bytes = 4096\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string longLine = "GET " + zt::EchoTarget() + "&x=" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    zt::HttpReply before = zt::Exchange(server.Port(), longLine);
    ASSERT_EQ(before.status, 200);
    const pid_t oldWorker = EchoPid(before);

    // A slow request keeps its worker busy across the reload: it finishes
    // with the old settings, and its worker is not used again.
    std::thread slow([&] { EXPECT_EQ(zt::Get(server.Port(), zt::EchoTarget("do=sleep&ms=600")).status, 200); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    std::string config = zt::ReadFile(server.ConfigPath());
    config.replace(config.find("4096"), 4, "1024");
    zt::WriteFile(server.ConfigPath(), config + "[limits]\ncpu_s = 20\n[store]\nurl = \"postgresql://elsewhere/db\"\n");
    ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
    EXPECT_TRUE(LogShows(server, "reloaded " + server.ConfigPath() +
                                     ": now in effect: server.max_request_line_bytes, limits.cpu_s; needs a restart, "
                                     "kept as it runs: store.url"))
        << server.Log();
    zt::HttpReply after = zt::Exchange(server.Port(), longLine);
    EXPECT_EQ(after.status, 414) << after.raw.substr(0, 200);
    zt::HttpReply served = zt::Get(server.Port(), zt::EchoTarget());
    EXPECT_EQ(served.status, 200);
    EXPECT_NE(EchoPid(served), oldWorker);
    slow.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(EchoPid(zt::Get(server.Port(), zt::EchoTarget())), oldWorker);
    }

    zt::WriteFile(server.ConfigPath(), config + "[limits]\nbogus = 1\n");
    ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
    EXPECT_TRUE(LogShows(server, "'limits.bogus' is not a known key; the running settings stay")) << server.Log();
    EXPECT_EQ(zt::Exchange(server.Port(), longLine).status, 414);
    EXPECT_EQ(server.Stop(), 0);
}

// Every setting the file holds is in the line: the front and worker
// settings that the processes forked after the reload take, and the service
// account, which the fronts took on at start, as needing a restart.
TEST(Reload, TheLineNamesEveryChangedSetting) {
    zt::ServerOptions options;
    options.configToml = "[server]\nfronts = 2\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    std::string config;
    std::istringstream lines(zt::ReadFile(server.ConfigPath()));
    for (std::string line; std::getline(lines, line);) {
        if (line == "fronts = 2") {
            line = "fronts = 1\nworker_max_age_s = 5\nheader_timeout_s = 3\nuser = \"zeda-elsewhere\"";
        } else if (line.rfind("user = ", 0) == 0) {
            continue;
        }
        config += line + "\n";
    }
    zt::WriteFile(server.ConfigPath(), config + "[download]\nzip_max_files = 3\n");
    ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
    EXPECT_TRUE(LogShows(server, "reloaded " + server.ConfigPath() +
                                     ": now in effect: server.fronts, server.worker_max_age_s, "
                                     "server.header_timeout_s, download.zip_max_files; needs a restart, kept as it "
                                     "runs: server.user"))
        << server.Log();
    EXPECT_EQ(zt::Get(server.Port(), zt::EchoTarget()).status, 200);
    EXPECT_EQ(server.Stop(), 0);
}

// serve says it listens once a reload or a stop finds its handlers: a
// SIGHUP sent on that word reloads, and never ends the server.
TEST(Reload, ASighupTheMomentServeListensIsAReload) {
    for (int round = 0; round < 10 && !HasFailure(); ++round) {
        zt::ServerProcess server;
        ASSERT_TRUE(server.Started()) << server.StartError();
        ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
        EXPECT_TRUE(LogShows(server, "reloaded " + server.ConfigPath())) << server.Log();
        EXPECT_EQ(zt::Get(server.Port(), zt::EchoTarget()).status, 200);
        EXPECT_EQ(server.Stop(), 0) << "round " << round;
    }
}

// serve's options with its access log at path.
zt::ServerOptions WithAccessLog(const std::string& path) {
    zt::ServerOptions options;
    options.configToml = "[server]\naccess_log = \"" + path + "\"\n";
    return options;
}

// logrotate moves the file away and sends SIGHUP: the next lines go to a
// new file of the configured name, and a new name takes effect as well.
TEST(Reload, SighupOpensTheAccessLogAgain) {
    test_support::ScratchDir logs;
    const std::string log = logs / "access.log";
    zt::ServerProcess server(WithAccessLog(log));
    ASSERT_TRUE(server.Started()) << server.StartError();
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    // The parent writes a request's line once its worker has answered.
    auto written = [&](const std::string& file, long count) {
        for (int i = 0; i < 200 && lines(zt::ReadFile(file)) < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines(zt::ReadFile(file)) == count;
    };
    ASSERT_EQ(zt::Get(server.Port(), zt::EchoTarget()).status, 200);
    ASSERT_TRUE(written(log, 1));
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
    ASSERT_TRUE(LogShows(server, "reloaded ")) << server.Log();
    ASSERT_EQ(zt::Get(server.Port(), zt::EchoTarget("x=after")).status, 200);
    ASSERT_TRUE(written(log, 1));

    std::string config = zt::ReadFile(server.ConfigPath());
    config.replace(config.find("access.log"), 10, "other.log");
    zt::WriteFile(server.ConfigPath(), config);
    ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
    ASSERT_TRUE(LogShows(server, "now in effect: server.access_log")) << server.Log();
    ASSERT_EQ(zt::Get(server.Port(), zt::EchoTarget()).status, 200);
    ASSERT_EQ(server.Stop(), 0);

    EXPECT_EQ(lines(zt::ReadFile(log + ".1")), 1);
    EXPECT_EQ(lines(zt::ReadFile(log)), 1);
    EXPECT_EQ(lines(zt::ReadFile(logs / "other.log")), 1);
}

// A new access log that cannot be opened: the lines go on in the old one,
// and neither this reload nor the next says the new name is in effect.
TEST(Reload, AnAccessLogThatCannotBeOpenedLeavesTheOldOneInEffect) {
    test_support::ScratchDir logs;
    const std::string log = logs / "access.log";
    zt::ServerProcess server(WithAccessLog(log));
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string good = zt::ReadFile(server.ConfigPath());
    std::string bad = good;
    bad.replace(bad.find(log), log.size(), logs / "missing/access.log");
    zt::WriteFile(server.ConfigPath(), bad);
    ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
    const std::string reloaded = "reloaded " + server.ConfigPath() + ": nothing that can change live changed\n";
    EXPECT_TRUE(LogShows(server, "reload: access log " + logs / "missing/access.log" + ": No such file or directory"))
        << server.Log();
    EXPECT_TRUE(LogShows(server, reloaded)) << server.Log();
    ASSERT_EQ(zt::Get(server.Port(), zt::EchoTarget("x=between")).status, 200);

    // Back to the name in effect: nothing changes.
    zt::WriteFile(server.ConfigPath(), good);
    ASSERT_EQ(kill(server.Pid(), SIGHUP), 0);
    auto reloads = [&] {
        const std::string text = server.Log();
        size_t count = 0;
        for (size_t at = text.find("reloaded "); at != std::string::npos; at = text.find("reloaded ", at + 1)) {
            ++count;
        }
        return count;
    };
    for (int i = 0; i < 200 && reloads() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reloads(), 2u) << server.Log();
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Log().find("server.access_log"), std::string::npos) << server.Log();
    EXPECT_NE(zt::ReadFile(log).find("x=between"), std::string::npos);
}

}  // namespace
