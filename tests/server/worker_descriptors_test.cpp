// A long-lived owner's worker holds no more descriptors after a thousand
// requests than after ten: whatever a request opens (the shared file, its
// cache entry, a listing) is closed when it ends, hit, miss or refusal.
// Black box: serve through HTTP, the workers found under it in /proc.
// Needs root, for the owner's identity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"
#include "tests/webfm/test_support.h"

namespace {

using test_support::ScratchDir;
using test_support::SystemUser;

const std::string kPicture = std::string(ZT_CORPUS_DIR) + "/libjpeg-turbo/testorig.jpg";

long UidOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

size_t OpenDescriptors(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Each worker of the owner under serve, with its open descriptors.
std::map<pid_t, size_t> OwnersWorkers(const zt::ServerProcess& server, uid_t owner) {
    std::map<pid_t, size_t> workers;
    for (pid_t child : server.Children()) {
        if (UidOf(child) == static_cast<long>(owner)) {
            workers[child] = OpenDescriptors(child);
        }
    }
    return workers;
}

// The workers as they stand once idle: a reply can reach the client just
// before its worker has closed what the request opened, so each count is
// the smallest of a few looks. A leak only ever adds to it.
std::map<pid_t, size_t> IdleOwnersWorkers(const zt::ServerProcess& server, uid_t owner) {
    std::map<pid_t, size_t> settled = OwnersWorkers(server, owner);
    for (int look = 0; look < 10; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const auto& [pid, count] : OwnersWorkers(server, owner)) {
            if (auto known = settled.find(pid); known != settled.end() && count < known->second) {
                known->second = count;
            }
        }
    }
    return settled;
}

std::string CreateLink(const zt::ServerProcess& server, const std::string& owner, const std::string& path) {
    zt::RunResult made =
        zt::RunWebapi({"--config", server.ConfigPath(), "link", "create", "--owner", owner, "--path", path}, {});
    std::smatch id;
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return std::regex_search(made.out, id, std::regex(R"(^([A-Za-z0-9_-]{16,})\n)")) ? id[1].str() : "";
}

TEST(WorkerDescriptors, ALongLivedWorkerHoldsAsManyAfterAThousandRequestsAsAfterTen) {
    if (!test_support::RunningAsRoot()) {
        GTEST_SKIP() << "needs root to take on the link owner's identity";
    }
    SystemUser owner("fd");
    ScratchDir files;
    files.MakeDir("share");
    files.MakeDir("share/sub");
    for (const char* name : {"share/pic.jpg", "share/sub/pic.jpg"}) {
        std::filesystem::copy_file(kPicture, files / name);
        chmod((files / name).c_str(), 0644);
    }
    zt::ServerOptions options;
    options.modulesDir = ZT_THUMB_MODULE_DIR;
    // One worker for the owner that lives through the whole test.
    options.configToml = "[server]\nworker_requests = 100000\nworker_max_age_s = 86400\nidle_workers_per_owner = 1\n"
                         "[folders.share]\ndirectory = \"" + (files / "share") + "\"\nusers = { " + owner.Name() +
                         " = \"ro\" }\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string link = CreateLink(server, owner.Name(), "/share");
    ASSERT_FALSE(link.empty());

    // A hit in each size and encoding, a sub-folder's file, a listing, a
    // file that is not there and one outside the link's folder.
    const std::string thumb = "/webapi?api=ZEDA.FolderSharing.Thumb&version=2&method=get&_sharing_id=" + link;
    struct Request {
        std::string target;
        std::string accept;
        int status;
    };
    const Request kinds[] = {
        {thumb + "&size=small&path=" + zt::Encode("/share/pic.jpg"), "", 200},
        {thumb + "&size=xl&path=" + zt::Encode("/share/pic.jpg"), "image/webp", 200},
        {thumb + "&size=medium&path=" + zt::Encode("/share/sub/pic.jpg"), "", 200},
        {"/webapi?api=ZEDA.FolderSharing.List&version=1&method=list&_sharing_id=" + link, "", 200},
        {thumb + "&path=" + zt::Encode("/share/missing.jpg"), "", 404},
        {thumb + "&path=" + zt::Encode("/share/../etc/passwd"), "", 404},
    };
    zt::ClientConnection connection(server.Port());
    ASSERT_TRUE(connection.Connected());
    size_t sent = 0;
    auto sendUpTo = [&](size_t total) {
        for (; sent < total; ++sent) {
            const Request& request = kinds[sent % std::size(kinds)];
            ASSERT_TRUE(connection.Send("GET " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                        (request.accept.empty() ? "" : "Accept: " + request.accept + "\r\n") +
                                        "\r\n"));
            zt::HttpReply reply = connection.ReadOne();
            ASSERT_EQ(reply.status, request.status) << sent << " " << request.target << "\n" << server.Log();
        }
    };
    sendUpTo(10);
    const std::map<pid_t, size_t> afterTen = IdleOwnersWorkers(server, owner.Uid());
    ASSERT_FALSE(afterTen.empty()) << "no worker of the owner under serve";
    sendUpTo(1010);
    const std::map<pid_t, size_t> afterThousand = IdleOwnersWorkers(server, owner.Uid());
    EXPECT_EQ(afterThousand, afterTen) << "the same workers, each with as many descriptors open";
    for (const auto& [pid, count] : afterThousand) {
        std::printf("worker %d: %zu descriptors after 10 requests, %zu after 1010\n", static_cast<int>(pid),
                    afterTen.count(pid) ? afterTen.at(pid) : 0, count);
    }
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

}  // namespace
