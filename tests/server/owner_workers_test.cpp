// Requests admitted through a sharing link run in a worker of the link's
// owner, as that owner, and only there: two links of two real owners
// through serve, and a worker of one owner handed the other's link.
// Needs root, for the owners' identities.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/config/config.h"
#include "platform/framework/api_registry.h"
#include "platform/server/module_environment.h"
#include "platform/server/request_path.h"
#include "platform/server/routed_request.h"
#include "platform/server/worker_requests.h"
#include "platform/sharing/link_store.h"
#include "platform/sharing/admission.h"
#include "platform/thumb/libraries.h"
#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"
#include "tests/webfm/test_support.h"

namespace {

using test_support::CheckInChild;
using test_support::ScratchDir;
using test_support::SystemUser;

const std::string kPicture = std::string(ZT_CORPUS_DIR) + "/libjpeg-turbo/testorig.jpg";

// The real uid of a process; -1 when it is gone.
long UidOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

// Every process of the system that runs as uid.
std::set<pid_t> ProcessesOf(uid_t uid) {
    std::set<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && UidOf(std::stoi(name)) == uid) {
            found.insert(std::stoi(name));
        }
    }
    return found;
}

// Two owners, each sharing a folder with one picture, readable by all.
class OwnerWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::RunningAsRoot()) {
            GTEST_SKIP() << "needs root to take on the link owners' identities";
        }
        m_alice = std::make_unique<SystemUser>("oa");
        m_bob = std::make_unique<SystemUser>("ob");
        for (const char* folder : {"fa", "fb"}) {
            m_files.MakeDir(folder);
            std::filesystem::copy_file(kPicture, m_files / (std::string(folder) + "/pic.jpg"));
            chmod((m_files / (std::string(folder) + "/pic.jpg")).c_str(), 0644);
        }
    }

    // serve with the thumbnail module and the two folders.
    zt::ServerOptions ThumbServer() const {
        zt::ServerOptions options;
        options.modulesDir = ZT_THUMB_MODULE_DIR;
        options.configToml = FoldersToml();
        return options;
    }

    std::string FoldersToml() const {
        return "[folders.fa]\ndirectory = \"" + (m_files / "fa") + "\"\nusers = { " + m_alice->Name() +
               " = \"ro\" }\n[folders.fb]\ndirectory = \"" + (m_files / "fb") + "\"\nusers = { " + m_bob->Name() +
               " = \"ro\" }\n";
    }

    std::unique_ptr<SystemUser> m_alice;
    std::unique_ptr<SystemUser> m_bob;
    ScratchDir m_files;
};

std::string CreateLink(const zt::ServerProcess& server, const std::string& owner, const std::string& path) {
    zt::RunResult made =
        zt::RunWebapi({"--config", server.ConfigPath(), "link", "create", "--owner", owner, "--path", path}, {});
    std::smatch id;
    std::regex firstLine(R"(^([A-Za-z0-9_-]{16,})\n)");
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return std::regex_search(made.out, id, firstLine) ? id[1].str() : std::string();
}

std::string ThumbTarget(const std::string& path, const std::string& link) {
    return "/webapi?api=ZEDA.FolderSharing.Thumb&version=2&method=get&size=small&path=" + zt::Encode(path) +
           (link.empty() ? "" : "&_sharing_id=" + link);
}

// The server's workers that run as uid.
std::set<pid_t> WorkersOf(const zt::ServerProcess& server, uid_t uid) {
    std::set<pid_t> found;
    for (pid_t child : server.Children()) {
        if (UidOf(child) == static_cast<long>(uid)) {
            found.insert(child);
        }
    }
    return found;
}

TEST_F(OwnerWorkers, EachOwnersRequestsRunInAWorkerOfThatOwnerAlone) {
    zt::ServerOptions options = ThumbServer();
    // A worker is its front's: with one front, one warm worker per owner.
    options.configToml += "[server]\nfronts = 1\n";
    options.args = {"--max-children", "6"};
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string alice = CreateLink(server, m_alice->Name(), "/fa");
    const std::string bob = CreateLink(server, m_bob->Name(), "/fb");
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());

    std::map<uid_t, std::set<pid_t>> seen;
    const std::pair<const SystemUser*, std::string> order[] = {
        {m_alice.get(), alice}, {m_alice.get(), alice}, {m_bob.get(), bob},
        {m_alice.get(), alice}, {m_bob.get(), bob},     {m_bob.get(), bob},
    };
    for (const auto& [owner, link] : order) {
        const std::string folder = owner == m_alice.get() ? "/fa" : "/fb";
        zt::HttpReply reply = zt::Get(server.Port(), ThumbTarget(folder + "/pic.jpg", link));
        ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 300) << server.Log();
        EXPECT_EQ(reply.headers["content-type"], "image/jpeg");
        for (const SystemUser* user : {m_alice.get(), m_bob.get()}) {
            std::set<pid_t> workers = WorkersOf(server, user->Uid());
            seen[user->Uid()].insert(workers.begin(), workers.end());
        }
    }
    EXPECT_EQ(seen[m_alice->Uid()].size(), 1u) << "one worker of alice served all her requests";
    EXPECT_EQ(seen[m_bob->Uid()].size(), 1u) << "one worker of bob served all his requests";

    // The link is read as the module reads it: the header before the
    // parameter, even an empty one, and a form body's over the query's. A
    // link to the other's folder is his.
    struct Case {
        const char* what;
        std::string header;
        std::string target;
        std::string body;  // a POST when not empty
        int status;
    };
    const std::string query = ThumbTarget("/fa/pic.jpg", "");
    const Case cases[] = {
        {"header over parameter", "X-ZEDA-Sharing: " + alice + "\r\n", ThumbTarget("/fa/pic.jpg", bob), "", 200},
        {"empty header", "X-ZEDA-Sharing: \r\n", ThumbTarget("/fa/pic.jpg", alice), "", 403},
        {"no link", "", query, "", 403},
        {"bob's link, alice's folder", "", ThumbTarget("/fa/pic.jpg", bob), "", 404},
        {"in a form body", "", ThumbTarget("/fa/pic.jpg", bob), "_sharing_id=" + alice, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::HttpReply reply = c.body.empty() ? zt::Get(server.Port(), c.target, c.header)
                                             : zt::Post(server.Port(), c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
    }
    EXPECT_EQ(WorkersOf(server, m_alice->Uid()), seen[m_alice->Uid()]);
    EXPECT_EQ(WorkersOf(server, m_bob->Uid()), seen[m_bob->Uid()]);

    // The store stays open in the workers that admit links: a revocation
    // counts from the next request all the same.
    zt::RunResult revoked = zt::RunWebapi({"--config", server.ConfigPath(), "link", "revoke", alice}, {});
    EXPECT_EQ(revoked.exitCode, 0) << revoked.err;
    EXPECT_EQ(zt::Get(server.Port(), ThumbTarget("/fa/pic.jpg", alice)).status, 403);
    EXPECT_EQ(zt::Get(server.Port(), ThumbTarget("/fb/pic.jpg", bob)).status, 200);

    EXPECT_EQ(server.Stop(), 0) << server.Log();
    std::regex line(R"re(127\.0\.0\.1 - - \[[^\]]+\] "(GET|POST) /webapi\?api=ZEDA\.FolderSharing\.Thumb[^ "]* HTTP/1\.1" 200 [1-9]\d* "-" "-" \d+\.\d{3}\n)re");
    std::string log = server.Log();
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 9)
        << "one access line for each thumbnail, from whichever worker ran it: " << log;
    EXPECT_TRUE(ProcessesOf(m_alice->Uid()).empty()) << "no worker of alice outlives the server";
    EXPECT_TRUE(ProcessesOf(m_bob->Uid()).empty()) << "no worker of bob outlives the server";
}

// The value of one sample of the exposition, as "name{labels}" spells it; -1
// when it is not there.
double MetricOf(const std::string& text, const std::string& sample) {
    size_t at = ("\n" + text).find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + sample.size() + 1));
}

// The producer, its cache and the owner's workers count into the same
// figures as the fronts: a miss and its stored bytes, then a hit of the same
// bytes, and a file that does not decode under its reason.
TEST_F(OwnerWorkers, MetricsCountTheCacheTheProducerAndTheOwnersWorkers) {
    std::string damaged = zt::ReadFile(kPicture);
    damaged.resize(damaged.size() / 3);
    zt::WriteFile(m_files / "fa/cut.jpg", damaged);
    chmod((m_files / "fa/cut.jpg").c_str(), 0644);
    zt::ServerProcess server(ThumbServer());
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string link = CreateLink(server, m_alice->Name(), "/fa");
    zt::HttpReply made = zt::Get(server.Port(), ThumbTarget("/fa/pic.jpg", link));
    ASSERT_EQ(made.status, 200) << server.Log();
    ASSERT_EQ(zt::Get(server.Port(), ThumbTarget("/fa/pic.jpg", link)).body, made.body);
    EXPECT_EQ(zt::Get(server.Port(), ThumbTarget("/fa/cut.jpg", link)).status, 404);
    const std::string text = zt::Get(server.Port(), "/metrics").body;

    const double size = static_cast<double>(made.body.size());
    EXPECT_EQ(MetricOf(text, "zeda_cache_misses_total"), 2) << text;
    EXPECT_EQ(MetricOf(text, "zeda_cache_hits_total"), 1) << text;
    EXPECT_EQ(MetricOf(text, "zeda_cache_hit_bytes_total"), size) << text;
    EXPECT_EQ(MetricOf(text, "zeda_cache_stored_bytes_total"), size) << text;
    EXPECT_EQ(MetricOf(text, "zeda_decode_failures_total{reason=\"undecodable\"}"), 1) << text;
    EXPECT_EQ(MetricOf(text, "zeda_requests_total{api=\"ZEDA.FolderSharing.Thumb\",status=\"200\"}"), 2) << text;
    EXPECT_GE(MetricOf(text, "zeda_workers{role=\"owner\",state=\"idle\"}"), 1) << text;
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

// A hit leaves from the cache entry the owner's worker opened (the front
// sends the file): on one keep-alive connection, for a thumbnail within and
// one beyond what a channel packet carries, the hit is the miss's bytes, a
// HEAD and a 304 carry none of them, and the replies after stay in step.
TEST_F(OwnerWorkers, ACacheHitIsTheEntrysBytesAndNothingMore) {
    const std::string big = m_files / "fa/big.jpg";
    std::filesystem::copy_file(std::string(ZT_CORPUS_DIR) + "/exif-orientation/Landscape_1.jpg", big);
    chmod(big.c_str(), 0644);
    zt::ServerProcess server(ThumbServer());
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string link = CreateLink(server, m_alice->Name(), "/fa");
    zt::ClientConnection client(server.Port());
    ASSERT_TRUE(client.Connected());
    auto request = [&](const std::string& method, const std::string& target, const std::string& extra = "") {
        EXPECT_TRUE(client.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n"));
        return client.ReadOne(method == "HEAD");
    };
    const std::pair<const char*, const char*> thumbnails[] = {{"/fa/pic.jpg", "small"}, {"/fa/big.jpg", "xl"}};
    for (const auto& [path, size] : thumbnails) {
        SCOPED_TRACE(size);
        std::string target = ThumbTarget(path, link);
        target.replace(target.find("size=small"), 10, std::string("size=") + size);
        const zt::HttpReply made = request("GET", target);
        ASSERT_EQ(made.status, 200) << server.Log();
        EXPECT_GT(made.body.size(), std::string(size) == "xl" ? 32768u : 0u);
        const zt::HttpReply hit = request("GET", target);
        EXPECT_EQ(hit.status, 200);
        EXPECT_EQ(hit.body, made.body);
        EXPECT_EQ(hit.headers.at("content-length"), std::to_string(made.body.size()));
        const zt::HttpReply head = request("HEAD", target);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers.at("content-length"), std::to_string(made.body.size()));
        EXPECT_TRUE(head.body.empty());
        const zt::HttpReply unchanged = request("GET", target, "If-None-Match: " + made.headers.at("etag") + "\r\n");
        EXPECT_EQ(unchanged.status, 304);
        EXPECT_TRUE(unchanged.body.empty());
        EXPECT_EQ(request("GET", target).body, made.body);
    }
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

// An owner's worker ends with the supervisor, killed outright, also one that
// took on its owner in a later request than its first: a change of identity
// clears the parent-death signal, which is set again after it (an idle
// worker also goes when its end of the supervisor's channel closes).
TEST_F(OwnerWorkers, AnOwnersWorkerEndsWithTheSupervisor) {
    zt::ServerProcess server(ThumbServer());
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string link = CreateLink(server, m_alice->Name(), "/fa");
    EXPECT_EQ(zt::Get(server.Port(), ThumbTarget("/fa/none.jpg", link)).status, 404);
    ASSERT_EQ(zt::Get(server.Port(), ThumbTarget("/fa/pic.jpg", link)).status, 200);
    ASSERT_FALSE(ProcessesOf(m_alice->Uid()).empty());
    ASSERT_EQ(kill(server.Pid(), SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!ProcessesOf(m_alice->Uid()).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ProcessesOf(m_alice->Uid()).empty()) << "a worker of alice outlived its supervisor";
}

// The parent never gives one owner's worker another owner's request; were it
// to, the owner's identity switch fails in a process that no longer is root,
// and the visitor is refused.
// Polls until the request is refused with status; the seconds it took, or -1.
double SecondsUntilRefused(int port, const std::string& target, int refusal, double limit) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int status = zt::Get(port, target).status;
        if (status != 200) {
            EXPECT_EQ(status, refusal);
            return seconds;
        }
        if (seconds > limit) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A warm worker keeps the groups its owner had when it started: a change of
// the user database ends it, so that the next request runs as the owner now
// is, without a restart.
TEST_F(OwnerWorkers, AChangeOfTheUserDatabaseHoldsWithinTwoSeconds) {
    const std::string group = m_alice->Name() + "g";
    ASSERT_EQ(test_support::RunProgram({"groupadd", group}), 0);
    struct GroupRemoval {
        std::string name;
        ~GroupRemoval() { test_support::RunProgram({"groupdel", name}); }
    } removal{group};
    ASSERT_EQ(test_support::RunProgram({"gpasswd", "-a", m_alice->Name(), group}), 0);
    const std::string picture = (m_files / "fa") + "/group.jpg";
    std::filesystem::copy_file(kPicture, picture);
    ASSERT_EQ(test_support::RunProgram({"chgrp", group, picture}), 0);
    chmod(picture.c_str(), 0640);

    zt::ServerProcess server(ThumbServer());
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string link = CreateLink(server, m_alice->Name(), "/fa");
    const std::string target = ThumbTarget("/fa/group.jpg", link);
    ASSERT_EQ(zt::Get(server.Port(), target).status, 200) << server.Log();
    ASSERT_EQ(zt::Get(server.Port(), target).status, 200) << "a warm worker, a cache hit";

    ASSERT_EQ(test_support::RunProgram({"gpasswd", "-d", m_alice->Name(), group}), 0);
    double groupGone = SecondsUntilRefused(server.Port(), target, 404, 5);
    EXPECT_GE(groupGone, 0);
    EXPECT_LE(groupGone, 2.0);
    const std::string open = ThumbTarget("/fa/pic.jpg", link);
    EXPECT_EQ(zt::Get(server.Port(), open).status, 200) << "what all may read";

    // Forced: the owner's worker is running. The link of an owner who is no
    // more is refused as a whole.
    ASSERT_EQ(test_support::RunProgram({"userdel", "--force", m_alice->Name()}), 0);
    double ownerGone = SecondsUntilRefused(server.Port(), open, 403, 5);
    EXPECT_GE(ownerGone, 0);
    EXPECT_LE(ownerGone, 2.0);
    std::printf("refused %.2f s after leaving the group, %.2f s after the owner's deletion\n", groupGone, ownerGone);
}

TEST_F(OwnerWorkers, AWorkerOfOneOwnerRefusesAnotherOwnersLink) {
    ScratchDir data;
    std::string report = CheckInChild([&] {
        std::ostringstream failures;
        cfg::Config config = cfg::DefaultConfig();
        config.dataDir = data.Path();
        config.folders = {{"fa", m_files / "fa", {{m_alice->Name(), cfg::Access::ReadOnly}}},
                          {"fb", m_files / "fb", {{m_bob->Name(), cfg::Access::ReadOnly}}}};
        cfg::InstallConfig(config);
        thumb::EnsureLibrariesInitialised();
        fw::APIRegistry registry;
        if (common::Status loaded = srv::LoadAPIs(ZT_THUMB_MODULE_DIR, registry); !loaded.Ok()) {
            return loaded.Message();
        }
        auto serve = [&](const SystemUser& owner, const std::string& link, const std::string& folder) {
            ZEDA::LinkInfo info;
            info.SetId(link);
            info.SetOwner(owner.Name());
            info.SetFilePath(folder);
            sharing::AdmissionScope admitted(link, "", info);
            fw::RequestInput input;
            input.httpMethod = "GET";
            input.query = ThumbTarget(folder + "/pic.jpg", link).substr(std::string("/webapi?").size());
            input.remoteAddress = "127.0.0.1";
            fw::RequestSummary summary;
            return srv::ServeAPIRequest(registry, input, fw::DecodeRequestParams(input),
                                        srv::ServerIdentity{"127.0.0.1", "80"}, summary);
        };
        fw::Reply first = serve(*m_alice, "aliceLink0000000000000", "/fa");
        CHILD_EXPECT(first.status == 200);
        CHILD_EXPECT(getuid() == m_alice->Uid());
        fw::Reply other = serve(*m_bob, "bobLink000000000000000", "/fb");
        CHILD_EXPECT(other.status == 403);
        CHILD_EXPECT(other.body.find("\"code\":407") != std::string::npos);
        CHILD_EXPECT(other.moduleBytes.empty());
        CHILD_EXPECT(getuid() == m_alice->Uid());
        return failures.str();
    });
    EXPECT_TRUE(report.empty()) << report;
}

// The owner's worker, once it is the owner, could not make its folder in a
// cache root that only root may write: the supervisor makes it first.
TEST_F(OwnerWorkers, TheSupervisorMakesTheOwnersCacheFolderBeforeItsFirstWorker) {
    zt::ServerProcess server(ThumbServer());
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string root = server.ConfigPath().substr(0, server.ConfigPath().rfind('/')) + "/data/thumbs";
    ASSERT_EQ(chmod(root.c_str(), 0711), 0) << root;
    const std::string link = CreateLink(server, m_alice->Name(), "/fa");
    ASSERT_EQ(zt::Get(server.Port(), ThumbTarget("/fa/pic.jpg", link)).status, 200) << server.Log();
    struct stat folder {};
    ASSERT_EQ(lstat((root + "/" + m_alice->Name()).c_str(), &folder), 0) << "no cache folder for alice";
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, m_alice->Uid());
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(lstat((root + "/" + m_bob->Name()).c_str(), &folder), -1) << "none for an owner without a request";
}

// What a compromised front could hand a worker, given straight to the
// worker's request handling: each is refused or served as the store, not the
// front, says.
TEST_F(OwnerWorkers, AWorkerBelievesTheStoreNotTheFront) {
    ScratchDir data;
    std::string report = CheckInChild([&] {
        std::ostringstream failures;
        cfg::Config config = cfg::DefaultConfig();
        config.dataDir = data.Path();
        config.folders = {{"fa", m_files / "fa", {{m_alice->Name(), cfg::Access::ReadOnly}}},
                          {"fb", m_files / "fb", {{m_bob->Name(), cfg::Access::ReadOnly}}}};
        cfg::InstallConfig(config);
        std::string error;
        std::unique_ptr<sharing::LinkStore> store =
            sharing::LinkStore::Open(config.DatabasePath(), sharing::Database::Mode::CreateIfMissing, error);
        ZEDA::LinkInfo alice, revoked, bob;
        int imported = 0;
        if (!store || !store->ImportFolders(config.folders, imported, error) || !store->Create({m_alice->Name(), "/fa", 0, "", static_cast<int64_t>(m_alice->Uid())}, std::time(nullptr), alice, error) ||
            !store->Create({m_alice->Name(), "/fa", 0, "", static_cast<int64_t>(m_alice->Uid())}, std::time(nullptr), revoked, error) ||
            !store->Create({m_bob->Name(), "/fb", 0, "", static_cast<int64_t>(m_bob->Uid())}, std::time(nullptr), bob, error) ||
            store->Revoke(revoked.GetId()).Code() != sharing::StatusCode::kOk) {
            return "store: " + error;
        }
        store.reset();
        thumb::EnsureLibrariesInitialised();
        fw::APIRegistry registry;
        if (common::Status loaded = srv::LoadAPIs(ZT_THUMB_MODULE_DIR, registry); !loaded.Ok()) {
            return loaded.Message();
        }
        srv::ServeState state;
        state.registry = &registry;
        srv::WorkerRequests worker(state);
        // The front's word: a link id, the record it claims, the path asked for.
        auto serve = [&](const std::string& owner, const std::string& linkId, const std::string& claimedOwner,
                         const std::string& claimedPath, const std::string& path) {
            srv::RoutedRequest routed;
            routed.input.httpMethod = "GET";
            routed.input.query = ThumbTarget(path, linkId).substr(std::string("/webapi?").size());
            routed.input.remoteAddress = "127.0.0.1";
            routed.params = fw::DecodeRequestParams(routed.input);
            routed.version = "HTTP/1.1";
            routed.linkId = linkId;
            routed.link.SetId(linkId);
            routed.link.SetOwner(claimedOwner);
            routed.link.SetFilePath(claimedPath);
            // ...and the folder it claims the link shares, granted to the owner named.
            routed.folder = {claimedPath.substr(1), m_files / claimedPath.substr(1),
                             {{claimedOwner, cfg::Access::ReadOnly}}};
            srv::RequestHandler::Outcome outcome = worker.Serve(srv::EncodeRoutedRequest(routed), owner);
            return outcome.answered ? outcome.reply.status : -1;
        };
        const std::string a = alice.GetId();
        // Bob's worker handed Alice's link, told it is Bob's.
        CHILD_EXPECT(serve(m_bob->Name(), a, m_bob->Name(), "/fb", "/fb/pic.jpg") == 403);
        // A revoked link, told it is live.
        CHILD_EXPECT(serve(m_alice->Name(), revoked.GetId(), m_alice->Name(), "/fa", "/fa/pic.jpg") == 403);
        CHILD_EXPECT(getuid() == 0);  // refused before any module ran
        // Alice's link, told it shares Bob's folder: the store's path holds.
        CHILD_EXPECT(serve(m_alice->Name(), a, m_alice->Name(), "/fb", "/fb/pic.jpg") == 404);
        CHILD_EXPECT(serve(m_alice->Name(), a, m_alice->Name(), "/fa", "/fa/pic.jpg") == 200);
        CHILD_EXPECT(getuid() == m_alice->Uid());
        // Once the worker is Alice, the store it opened as root still answers.
        CHILD_EXPECT(serve(m_alice->Name(), revoked.GetId(), m_alice->Name(), "/fa", "/fa/pic.jpg") == 403);
        CHILD_EXPECT(serve(m_alice->Name(), a, m_alice->Name(), "/fa", "/fa/pic.jpg") == 200);
        return failures.str();
    });
    EXPECT_TRUE(report.empty()) << report;
}

}  // namespace
