// /healthz and /metrics through real HTTP: the exposition parses with
// Prometheus's own text parser (prometheus_client), its counters are the
// whole server's and move with requests, and only the configured clients
// reach either path.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"

namespace {

// The families as prometheus_client parsed them; null when it refused.
Json::Value ParseExposition(const std::string& text, std::string& problem) {
    // The text goes through a file that lives only as long as dir, so the parser must have
    // finished, as pclose makes sure, before this function returns.
    zt::TempDir dir;
    const std::string input = dir / "metrics.txt";
    zt::WriteFile(input, text);
    // Standard error joins the output: when the parser fails, its message ends up in problem. On
    // success the output has to be JSON alone, because all of it goes to ParseJson.
    const std::string command = std::string("/usr/bin/python3 ") + ZT_PARSE_METRICS + " < " + input + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    size_t got;
    while (pipe != nullptr && (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        out.append(chunk, got);
    }
    // Zero only when the command ran and exited with 0. A popen that failed counts as -1 and takes
    // the same path as a parser that refused the text, though with an empty problem.
    int status = pipe != nullptr ? pclose(pipe) : -1;
    if (status != 0) {
        problem = out;
        return Json::Value();
    }
    return zt::ParseJson(out);
}

// The value of the sample name with labels (a JSON object, all of them);
// -1 when there is none.
double SampleValue(const Json::Value& families, const std::string& family, const std::string& name,
                   const Json::Value& labels = Json::Value(Json::objectValue)) {
    // A family that is absent reads as null from the const value and has no samples to walk, so it
    // ends in -1 as well. Each sample is an array of name, labels and value.
    for (const Json::Value& sample : families[family]["samples"]) {
        // The labels must match as a whole: asking for api alone does not find a sample that
        // carries api and status, and the default empty object finds only a sample without labels.
        if (sample[0].asString() == name && sample[1] == labels) {
            return sample[2].asDouble();
        }
    }
    return -1;
}

// The result is a JSON object, so the order of the pairs does not matter when SampleValue compares
// it with a sample's labels.
Json::Value Labels(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    Json::Value labels(Json::objectValue);
    for (const auto& [name, value] : pairs) {
        labels[name] = value;
    }
    return labels;
}

// EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void. After
// a failed parse the caller gets null, in which SampleValue finds nothing.
Json::Value Scrape(int port) {
    zt::HttpReply reply = zt::Get(port, "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    std::string problem;
    Json::Value families = ParseExposition(reply.body, problem);
    EXPECT_FALSE(families.isNull()) << problem << "\n" << reply.body;
    return families;
}

TEST(Metrics, ParseWithPrometheusParserAndMoveWithRequestsOfEveryFront) {
    zt::ServerOptions options;
    options.configToml = "[server]\nfronts = 3\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    Json::Value before = Scrape(server.Port());
    // These are family names as the parser gives them: a counter's family drops the _total that
    // its sample keeps, so zeda_requests holds zeda_requests_total.
    for (const char* family : {"zeda_requests", "zeda_request_duration_seconds", "zeda_cache_hits",
                               "zeda_cache_misses", "zeda_cache_hit_bytes", "zeda_workers", "zeda_connections_open",
                               "zeda_login_throttled", "zeda_decode_failures", "zeda_connections_refused"}) {
        EXPECT_TRUE(before.isMember(family)) << family;
    }
    EXPECT_EQ(before["zeda_request_duration_seconds"]["type"], "histogram");
    EXPECT_EQ(before["zeda_requests"]["type"], "counter");
    EXPECT_EQ(before["zeda_workers"]["type"], "gauge");

    // New connections each: the fronts take them in turn, and every
    // front's requests must show in any front's reply.
    const int kEchoes = 12;
    for (int i = 0; i < kEchoes; ++i) {
        ASSERT_EQ(zt::Get(server.Port(), zt::EchoTarget("n=" + std::to_string(i))).status, 200);
    }
    ASSERT_EQ(zt::Get(server.Port(), "/webapi?api=No.Such.API&version=1&method=get").status, 400);
    ASSERT_EQ(zt::Get(server.Port(), "/nothing-here").status, 404);
    Json::Value after = Scrape(server.Port());

    const Json::Value echo = Labels({{"api", "ZEDA.Test.Echo"}, {"status", "200"}});
    EXPECT_EQ(SampleValue(before, "zeda_requests", "zeda_requests_total", echo), -1) << "nothing yet";
    // Twelve requests taken in turn by three fronts are four for each, so a front that reported
    // only its own would show 4 here instead of 12.
    EXPECT_EQ(SampleValue(after, "zeda_requests", "zeda_requests_total", echo), kEchoes);
    EXPECT_EQ(SampleValue(after, "zeda_requests", "zeda_requests_total", Labels({{"api", "other"}, {"status", "400"}})),
              1)
        << "an API name that is not loaded is no label of its own";
    EXPECT_EQ(SampleValue(after, "zeda_requests", "zeda_requests_total", Labels({{"api", "none"}, {"status", "404"}})),
              1);
    // The first scrape and every request since.
    const double counted = SampleValue(after, "zeda_request_duration_seconds", "zeda_request_duration_seconds_count");
    // 12 echoes, the two refused requests and the first scrape make 15. The difference is the same
    // whether or not a scrape counts itself, since both scrapes would then do so.
    EXPECT_EQ(counted - SampleValue(before, "zeda_request_duration_seconds", "zeda_request_duration_seconds_count"),
              kEchoes + 3);
    // Histogram buckets are cumulative, so the one without an upper bound must equal the count.
    EXPECT_EQ(SampleValue(after, "zeda_request_duration_seconds", "zeda_request_duration_seconds_bucket",
                          Labels({{"le", "+Inf"}})),
              counted);
    EXPECT_GT(SampleValue(after, "zeda_request_duration_seconds", "zeda_request_duration_seconds_sum"), 0);
    EXPECT_GE(SampleValue(after, "zeda_connections_open", "zeda_connections_open"), 1) << "the scrape's own";
    double idleWorkers = 0;
    for (const char* role : {"fresh", "no_link", "owner"}) {
        // A role without a sample adds -1, which can only make the check below harder to pass.
        idleWorkers += SampleValue(after, "zeda_workers", "zeda_workers", Labels({{"role", role}, {"state", "idle"}}));
    }
    EXPECT_GE(idleWorkers, 1) << "the echo requests' worker, or a fresh one";
    ASSERT_EQ(server.Stop(), 0);
}

// Other clients get the unknown path's 404, and the paths answer nothing but
// GET and HEAD.
TEST(Metrics, OnlyTheConfiguredClientsReachTheOperatorsPaths) {
    zt::ServerOptions options;
    options.configToml = "[server]\nmetrics_from = [\"127.0.0.3\"]\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    // The reply to a path that does not exist, asked from the permitted address, is the pattern
    // for the refusals below: status and body must not reveal that the operator's paths exist.
    const zt::HttpReply unknown = zt::ExchangeFrom("127.0.0.3", server.Port(), "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
    for (const char* path : {"/metrics", "/healthz"}) {
        SCOPED_TRACE(path);
        const std::string get = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        zt::HttpReply refused = zt::ExchangeFrom("127.0.0.1", server.Port(), get);
        EXPECT_EQ(refused.status, 404);
        EXPECT_EQ(refused.body, unknown.body);
        zt::HttpReply allowed = zt::ExchangeFrom("127.0.0.3", server.Port(), get);
        EXPECT_EQ(allowed.status, 200);
        EXPECT_EQ(allowed.headers["x-content-type-options"], "nosniff");
        const std::string post = std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        // Sent from the permitted address, so that the method is what gets refused and not the
        // client.
        EXPECT_EQ(zt::ExchangeFrom("127.0.0.3", server.Port(), post).status, 405);
    }
    // Every other address of the loopback range, as one probing them would.
    int reached = 0;
    for (int host = 1; host <= 60; ++host) {
        const std::string source = "127.0." + std::to_string(host % 3) + "." + std::to_string(host);
        reached += zt::ExchangeFrom(source, server.Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").status == 200;
    }
    EXPECT_EQ(reached, 1) << "127.0.0.3 alone";
    // A forwarded address from a peer that is no trusted proxy is not believed.
    zt::HttpReply forged = zt::ExchangeFrom(
        "127.0.0.1", server.Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 127.0.0.3\r\n\r\n");
    EXPECT_EQ(forged.status, 404);
    ASSERT_EQ(server.Stop(), 0);
}

// Behind a trusted proxy the client is the one it forwards: the proxy's own
// address does not open the paths to everyone it serves.
TEST(Metrics, BehindATrustedProxyTheForwardedClientCounts) {
    zt::ServerOptions options;
    // metrics_from is left unset, so the default decides who may ask; the checks below show that
    // it admits loopback clients.
    options.configToml = "[server]\ntrusted_proxies = [\"127.0.0.1\"]\n";
    zt::ServerProcess server(options);
    ASSERT_TRUE(server.Started()) << server.StartError();
    auto through = [&](const std::string& forwarded) {
        return zt::Get(server.Port(), "/metrics", "X-Forwarded-For: " + forwarded + "\r\n").status;
    };
    EXPECT_EQ(through("203.0.113.9"), 404);
    EXPECT_EQ(through("127.0.0.1, 203.0.113.9"), 404) << "the rightmost untrusted hop, not a forged left one";
    EXPECT_EQ(through("::1"), 200);
    EXPECT_EQ(zt::Get(server.Port(), "/metrics").status, 200) << "the proxy's own requests";
    ASSERT_EQ(server.Stop(), 0);
}

TEST(Health, SaysWhyWhileTheStoreDoesNotAnswerAndRecovers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "serve makes the store at start only as root";
    }
    zt::ServerProcess server;
    ASSERT_TRUE(server.Started()) << server.StartError();
    const std::string store = std::filesystem::path(server.ConfigPath()).parent_path() / "data/links.sqlite";
    // Checked first because the rename below throws when its source is missing.
    ASSERT_TRUE(std::filesystem::exists(store)) << store;
    // Moved aside rather than deleted, so that the same store can be put back while the server
    // keeps running.
    std::filesystem::rename(store, store + ".away");
    // Asked straight after the rename, without a wait: the reply has to reflect the store as it is
    // now, and a remembered result would fail here and again after the store returns.
    zt::HttpReply down = zt::Get(server.Port(), "/healthz");
    EXPECT_EQ(down.status, 503);
    // Only the start of the body is fixed; the reason that follows it may vary.
    EXPECT_EQ(down.body.rfind("store: ", 0), 0u) << down.body;
    std::filesystem::rename(store + ".away", store);
    zt::HttpReply up = zt::Get(server.Port(), "/healthz");
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.body, "ok\n");
    EXPECT_EQ(up.headers["cache-control"], "no-store");
    ASSERT_EQ(server.Stop(), 0);
}

}  // namespace
