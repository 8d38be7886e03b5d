// Many visitors at once: every answer is the one a lone request gets, and
// the server's memory stays where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/server/harness/processes.h"
#include "tests/e2e/media.h"
#include "tests/e2e/replies.h"
#include "tests/e2e/world.h"

namespace e2e {
namespace {

constexpr int kClients = 16;
constexpr int kRequestsEach = 500;

// One kind of request of the mix, and the answer it got alone.
struct Probe {
    Probe(std::string what_, std::string request_, bool head_ = false)
        : what(std::move(what_)), request(std::move(request_)), head(head_) {}

    std::string what;
    std::string request;  // the bytes sent
    bool head = false;
    zt::HttpReply expected;
};

std::string GetRequest(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// What must be the same in every answer to one probe.
std::string Difference(const zt::HttpReply& expected, const zt::HttpReply& got) {
    if (!got.ok) {
        return "no reply: " + got.error;
    }
    if (got.status != expected.status || got.body != expected.body) {
        return "status " + std::to_string(got.status) + " and " + std::to_string(got.body.size()) + " bytes" +
               Shown(got);
    }
    for (const char* name : {"content-type", "content-length", "etag", "cache-control", "set-cookie"}) {
        auto want = expected.headers.find(name);
        auto seen = got.headers.find(name);
        bool same = (want == expected.headers.end()) == (seen == got.headers.end()) &&
                    (want == expected.headers.end() || want->second == seen->second);
        if (!same) {
            return std::string("header ") + name + Shown(got);
        }
    }
    return "";
}

struct Memory {
    long parentKiB = 0;
    long largestOtherKiB = 0;  // the largest of the server's other processes
    long totalKiB = 0;
    size_t processes = 0;

    std::string Text() const {
        std::ostringstream text;
        text << "parent " << parentKiB << " KiB, largest other " << largestOtherKiB << " KiB, " << processes
             << " processes " << totalKiB << " KiB in all";
        return text.str();
    }
};

Memory MeasureServer(pid_t server) {
    Memory memory;
    memory.parentKiB = zt::RssKiB(server);
    memory.totalKiB = memory.parentKiB;
    std::vector<pid_t> others = zt::Descendants(server);
    memory.processes = others.size() + 1;
    for (pid_t pid : others) {
        long rss = zt::RssKiB(pid);
        memory.largestOtherKiB = std::max(memory.largestOtherKiB, rss);
        memory.totalKiB += rss;
    }
    return memory;
}

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// An environment variable of this process changed while the object lives:
// what a server started meanwhile inherits.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value)
        : m_name(name), m_had(std::getenv(name) != nullptr), m_old(Variable(name)) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (m_had) {
            setenv(m_name, m_old.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    bool m_had;
    std::string m_old;
};

class Load : public WorldTest {
protected:
    std::vector<Probe> MakeProbes(int port) {
        const Links& links = TheWorld().Link();
        auto thumb = [](const std::string& link, const std::string& query, int version = 1) {
            return ThumbTarget(link, query, version);
        };
        std::vector<Probe> probes = {
            {"thumbnail", GetRequest(thumb(links.plainA, "path=/photos/album/wide.jpg"))},
            {"turned", GetRequest(thumb(links.plainA, "path=/photos/album/tall.png&size=medium&rotate=90"))},
            {"webp", GetRequest(thumb(links.plainA, "path=/photos/album/leaf.webp&size=large"))},
            {"video", GetRequest(thumb(links.plainA, "path=/photos/album/clip.mp4"))},
            {"file link", GetRequest(thumb(links.fileA, "path=/photos/pic.jpg"))},
            {"v2 two paths", GetRequest(thumb(links.plainA, "path=" + zt::Encode("[\"/photos/album/deep/inner.jpg\","
                                                                                 "\"/etc/passwd\"]"),
                                              2))},
            {"header link", GetRequest(thumb("", "path=/photos/album/wide.jpg"), "X-ZEDA-Sharing: " + links.plainA +
                                                                                   "\r\n")},
            {"traversal", GetRequest(thumb(links.plainA, "path=/photos/album/%2e%2e/%2e%2e/outside/secret.jpg"))},
            {"symbolic link out", GetRequest(thumb(links.plainA, "path=/photos/album/escape.jpg"))},
            {"no such link", GetRequest(thumb("AAAAAAAAAAAAAAAAAAAAAA", "path=/photos/album/wide.jpg"))},
            {"no path", GetRequest(thumb(links.plainA, "size=small"))},
            {"unknown API", GetRequest("/webapi?api=ZEDA.Nothing&version=1&method=get")},
            {"head", "HEAD " + thumb(links.plainA, "path=/photos/album/wide.jpg") + " HTTP/1.1\r\nHost: x\r\n\r\n",
             true},
        };
        zt::HttpReply session = Login(links.passwordA, kPassword, port);
        EXPECT_FALSE(SessionCookie(session).empty()) << Shown(session);
        probes.push_back({"session", GetRequest(thumb(links.passwordA, "path=/photos/album/wide.jpg&size=medium"),
                                                "Cookie: " + SessionCookie(session) + "\r\n")});
        if (TheWorld().AsRoot()) {
            probes.push_back({"other owner", GetRequest(thumb(links.plainB, "path=/photos/album/tall.png"))});
            probes.push_back({"not the owner's", GetRequest(thumb(links.plainB, "path=/photos/album/group.jpg"))});
        }
        for (Probe& probe : probes) {
            probe.expected = zt::Exchange(port, probe.request, probe.head);
        }
        std::string etag = probes[0].expected.headers["etag"];
        probes.push_back({"not modified", GetRequest(thumb(links.plainA, "path=/photos/album/wide.jpg"),
                                                     "If-None-Match: " + etag + "\r\n")});
        probes.back().expected = zt::Exchange(port, probes.back().request);
        return probes;
    }

    // Every client sends its share of the mix; the first failures of each.
    std::vector<std::string> Run(int port, const std::vector<Probe>& probes, int requestsEach) {
        std::vector<std::string> failures(kClients);
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([&, client] {
                int failed = 0;
                for (int i = 0; i < requestsEach; ++i) {
                    const Probe& probe = probes[static_cast<size_t>(client * 5 + i) % probes.size()];
                    std::string difference =
                        Difference(probe.expected, zt::Exchange(port, probe.request, probe.head));
                    if (!difference.empty() && ++failed <= 3) {
                        failures[client] += probe.what + ": " + difference + "\n";
                    }
                }
                if (failed > 3) {
                    failures[client] += "and " + std::to_string(failed - 3) + " more\n";
                }
            });
        }
        for (std::thread& thread : clients) {
            thread.join();
        }
        return failures;
    }
};

TEST_F(Load, SixteenClientsGetTheAnswersOfLoneRequestsInFlatMemory) {
    // A server of its own, with AddressSanitizer's quarantine of freed
    // memory kept small: a large one fills over hundreds of thousands of
    // requests and would read as growth.
    std::string options = Variable("ASAN_OPTIONS");
    ScopedVariable quarantine("ASAN_OPTIONS", options + (options.empty() ? "" : ":") + "quarantine_size_mb=1");
    zt::ServerProcess server(TheWorld().OptionsWith("load", "", ""));
    ASSERT_TRUE(server.Started()) << server.StartError();
    std::vector<Probe> probes = MakeProbes(server.Port());
    ASSERT_TRUE(IsThumbnail(probes[0].expected));
    ASSERT_TRUE(IsNotFound(probes[7].expected));
    ASSERT_EQ(probes.back().expected.status, 304);

    // Each client sends its 500 in two halves. The first brings every cache
    // and pool of the server to its size; from then on it may not grow.
    for (const std::string& failure : Run(server.Port(), probes, kRequestsEach / 2)) {
        EXPECT_EQ(failure, "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Memory half = MeasureServer(server.Pid());
    for (const std::string& failure : Run(server.Port(), probes, kRequestsEach / 2)) {
        EXPECT_EQ(failure, "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Memory end = MeasureServer(server.Pid());
    // 1 MiB over 4000 requests: a leak of 260 bytes a request shows.
    EXPECT_LE(end.parentKiB - half.parentKiB, 1024) << "half way: " << half.Text() << "\nat the end: " << end.Text();
    EXPECT_LE(end.largestOtherKiB - half.largestOtherKiB, 1024)
        << "half way: " << half.Text() << "\nat the end: " << end.Text();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

// The count a sample of /metrics gives; -1 when it is missing.
double MetricsSample(int port, const std::string& name) {
    const zt::HttpReply reply = zt::Get(port, "/metrics");
    const size_t at = reply.body.find("\n" + name + " ");
    return reply.status == 200 && at != std::string::npos ? std::stod(reply.body.substr(at + name.size() + 2)) : -1;
}

// A link opened by many visitors together: the thumbnail none has yet is
// made once, and the others wait for it rather than decode the same photo.
TEST_F(Load, VisitorsAskingTogetherForAThumbnailNotMadeYetHaveItMadeOnce) {
    constexpr int kVisitors = 24;
    const std::string photo = TheWorld().Dir() + "/share/album/crowd.jpg";
    std::string error;
    ASSERT_TRUE(WriteQuadrantImage(photo, 4000, 3000, error)) << error;
    const std::string target = ThumbTarget(TheWorld().Link().plainA, "path=/photos/album/crowd.jpg&size=medium");
    const double missesBefore = MetricsSample(TheWorld().Port(), "zeda_cache_misses_total");
    const double hitsBefore = MetricsSample(TheWorld().Port(), "zeda_cache_hits_total");
    std::vector<zt::HttpReply> replies(kVisitors);
    std::vector<std::thread> visitors;
    for (zt::HttpReply& reply : replies) {
        visitors.emplace_back([&reply, &target] { reply = Get(target); });
    }
    for (std::thread& visitor : visitors) {
        visitor.join();
    }
    std::remove(photo.c_str());
    for (const zt::HttpReply& reply : replies) {
        ASSERT_TRUE(IsThumbnail(reply)) << Shown(reply);
        EXPECT_TRUE(reply.body == replies[0].body);
    }
    EXPECT_EQ(MetricsSample(TheWorld().Port(), "zeda_cache_misses_total") - missesBefore, 1);
    EXPECT_EQ(MetricsSample(TheWorld().Port(), "zeda_cache_hits_total") - hitsBefore, kVisitors - 1);
}

}  // namespace
}  // namespace e2e
