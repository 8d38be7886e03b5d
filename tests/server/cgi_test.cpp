// zeda-webapi cgi: one request from the CGI meta-variables, its reply on
// standard output.
#include <gtest/gtest.h>

#include "tests/server/harness/echo.h"
#include "tests/server/harness/server_process.h"

namespace {

struct CgiReply {
    std::string head;  // the header block, with its final empty line
    std::string body;
};

CgiReply Split(const std::string& out) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) {
        return {out, ""};
    }
    return {out.substr(0, end + 4), out.substr(end + 4)};
}

class Cgi : public ::testing::Test {
protected:
    void SetUp() override {
        m_config = m_dir.Path() + "/zeda-webapi.toml";
        zt::WriteFile(m_config, "data_dir = \"" + m_dir.Path() + "\"\nmodules_dir = \"" + zt::EchoModuleDir() +
                                    "\"\n[server]\nmax_body_bytes = 1000\n");
    }

    // A web server's environment for one request; only what it sets.
    std::vector<std::string> Environment(const std::string& method, const std::string& query) const {
        return {"GATEWAY_INTERFACE=CGI/1.1",
                "ZEDA_CONFIG=" + m_config,
                "REQUEST_METHOD=" + method,
                "QUERY_STRING=" + query,
                "SCRIPT_NAME=/cgi-bin/zeda-webapi",
                "SERVER_NAME=files.example",
                "SERVER_PORT=443",
                "SERVER_PROTOCOL=HTTP/1.1",
                "REMOTE_ADDR=192.0.2.10",
                "HTTPS=on",
                "PATH=/usr/bin:/bin"};
    }

    zt::TempDir m_dir;
    std::string m_config;
};

TEST_F(Cgi, AnswersARequestFromTheMetaVariables) {
    std::vector<std::string> environment =
        Environment("GET", "api=ZEDA.Test.Echo&version=2&method=get&names=x&x=%5B%22a%22%5D");
    environment.push_back("HTTP_X_ZEDA_SHARING=link-1");
    environment.push_back("HTTP_COOKIE=sharing_sid_link-1=sid-9");
    // Chosen by GATEWAY_INTERFACE alone, and named explicitly.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"cgi"}}) {
        SCOPED_TRACE(args.size());
        zt::RunResult run = zt::RunWebapi(args, environment, "", true);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        CgiReply reply = Split(run.out);
        EXPECT_EQ(reply.head.rfind("Status: 200 OK\r\n", 0), 0u) << reply.head;
        EXPECT_NE(reply.head.find("Content-Type: application/json\r\n"), std::string::npos);
        EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(reply.body.size()) + "\r\n"), std::string::npos);
        Json::Value data = zt::ParseJson(reply.body)["data"];
        EXPECT_EQ(data["version"], 2);
        EXPECT_EQ(data["params"]["x"]["value"], zt::ParseJson("[\"a\"]"));
        EXPECT_EQ(data["sharing"], "link-1");
        EXPECT_EQ(data["sid"], "sid-9");
        const Json::Value& seen = data["environ"];
        EXPECT_EQ(seen["REMOTE_ADDR"], "192.0.2.10");
        EXPECT_EQ(seen["HTTPS"], "on");
        EXPECT_EQ(seen["SERVER_NAME"], "files.example");
        EXPECT_EQ(seen["SCRIPT_NAME"], "/cgi-bin/zeda-webapi");
        EXPECT_FALSE(seen.isMember("PATH")) << "the module's environment is made from the request alone";
        EXPECT_FALSE(seen.isMember("ZEDA_CONFIG"));
    }
}

// A web server keeps what a CGI program writes to standard error in its
// error log: nothing on success, the reason of a fault or refusal when there
// is no syslog (or standard error is chosen), the module's syslog lines too.
TEST_F(Cgi, IsSilentOnSuccessAndSaysWhyOnStandardErrorWithoutSyslog) {
    std::vector<std::string> ok = Environment("GET", "api=ZEDA.Test.Echo&version=1&method=get");
    ok.push_back("ZEDA_LOG=stderr");
    zt::RunResult served = zt::RunWebapi({}, ok, "", true);
    EXPECT_EQ(served.exitCode, 0);
    EXPECT_EQ(served.err, "");

    std::vector<std::string> threw = Environment("GET", "api=ZEDA.Test.Echo&version=1&method=get&do=throw");
    threw.push_back("ZEDA_LOG=stderr");
    zt::RunResult fault = zt::RunWebapi({}, threw, "", true);
    EXPECT_EQ(Split(fault.out).head.rfind("Status: 500", 0), 0u) << fault.out;
    EXPECT_NE(fault.err.find("threw: the handler was asked to throw"), std::string::npos) << fault.err;
    EXPECT_EQ(fault.err.rfind("zeda-webapi[", 0), 0u) << fault.err;

    // A syslog line of the login API: its store cannot be made under a file.
    zt::WriteFile(m_dir / "file", "");
    zt::WriteFile(m_config, "data_dir = \"" + (m_dir / "file/data") + "\"\nmodules_dir = \"" + zt::EchoModuleDir() +
                                "\"\n");
    std::vector<std::string> login = Environment("POST", "api=ZEDA.FolderSharing.Login&version=1&method=login");
    login.push_back("ZEDA_LOG=stderr");
    login.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    const std::string body = "_sharing_id=abcdefghijklmnop&password=0123456789";
    login.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    zt::RunResult refused = zt::RunWebapi({}, login, body, true);
    EXPECT_NE(refused.err.find("sharing: link store unavailable: "), std::string::npos) << refused.err << refused.out;
}

TEST_F(Cgi, ReadsTheBodyAndPassesAModulesReplyByteForByte) {
    std::vector<std::string> post = Environment("POST", "api=ZEDA.Test.Echo&names=x");
    post.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    post.push_back("CONTENT_LENGTH=27");
    zt::RunResult posted = zt::RunWebapi({}, post, "version=1&method=get&x=body", true);
    ASSERT_EQ(posted.exitCode, 0) << posted.err;
    EXPECT_EQ(zt::ParseJson(Split(posted.out).body)["data"]["params"]["x"]["value"], "body") << posted.out;

    zt::RunResult notFound = zt::RunWebapi({}, Environment("GET", "api=ZEDA.Test.Echo&version=1&method=get&do=notfound"),
                                           "", true);
    EXPECT_EQ(notFound.out, "Cache-control: no-store\nStatus: 404 Not Found\r\n\r\n");

    zt::RunResult unknown = zt::RunWebapi({}, Environment("GET", "api=Nope&version=1&method=get"), "", true);
    EXPECT_EQ(Split(unknown.out).head.rfind("Status: 400 Bad Request\r\n", 0), 0u) << unknown.out;
    EXPECT_EQ(zt::ParseJson(Split(unknown.out).body)["error"]["code"], 102);

    zt::RunResult head = zt::RunWebapi({}, Environment("HEAD", "api=ZEDA.Test.Echo&version=1&method=get"), "", true);
    EXPECT_EQ(Split(head.out).body, "");
    EXPECT_NE(Split(head.out).head.find("Content-Length: "), std::string::npos);

    std::vector<std::string> large = Environment("POST", "api=ZEDA.Test.Echo&version=1&method=get");
    large.push_back("CONTENT_LENGTH=5000");
    zt::RunResult tooLarge = zt::RunWebapi({}, large, std::string(5000, 'a'), true);
    EXPECT_EQ(Split(tooLarge.out).head.rfind("Status: 413 ", 0), 0u) << tooLarge.out;
}

// A reply far larger than the replies read back is sent from the file the
// module wrote it to: the program's memory grows by nowhere near its size
// beyond what a small reply takes.
TEST_F(Cgi, SendsALargeReplyWithoutHoldingIt) {
    constexpr int kLarge = 128 << 20;
    auto run = [this](int bytes) {
        return zt::RunWebapi(
            {}, Environment("GET", "api=ZEDA.Test.Echo&version=1&method=get&do=pieces&bytes=" + std::to_string(bytes)),
            "", true);
    };
    zt::RunResult small = run(1000);
    zt::RunResult large = run(kLarge);
    ASSERT_EQ(large.exitCode, 0) << large.err;
    CgiReply reply = Split(large.out);
    EXPECT_EQ(reply.head, "Content-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(reply.body.size(), static_cast<size_t>(kLarge));
    EXPECT_EQ(reply.body.find_first_not_of('c'), std::string::npos);
    EXPECT_EQ(Split(small.out).body, std::string(1000, 'c'));
    EXPECT_LT(large.peakRssKiB - small.peakRssKiB, kLarge / 1024 / 2)
        << small.peakRssKiB << " KiB for 1000 bytes, " << large.peakRssKiB << " KiB for " << kLarge;
}

TEST_F(Cgi, RefusesWhatExceedsTheLimitsServeReadsUnder) {
    zt::WriteFile(m_config, "data_dir = \"" + m_dir.Path() + "\"\nmodules_dir = \"" + zt::EchoModuleDir() +
                                "\"\n[server]\nmax_request_line_bytes = 1024\nmax_header_bytes = 2048\n");
    const std::string echo = "api=ZEDA.Test.Echo&version=1&method=get";
    struct Case {
        const char* what;
        std::string query;
        std::string header;  // an HTTP_X_BIG value
        const char* status;
    };
    const Case cases[] = {
        {"within", echo + "&x=" + std::string(800, 'a'), std::string(1500, 'b'), "Status: 200 "},
        {"request line", echo + "&x=" + std::string(1100, 'a'), "", "Status: 414 "},
        {"header fields", echo, std::string(2100, 'b'), "Status: 431 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> environment = Environment("GET", c.query);
        if (!c.header.empty()) {
            environment.push_back("HTTP_X_BIG=" + c.header);
        }
        zt::RunResult run = zt::RunWebapi({}, environment, "", true);
        EXPECT_EQ(Split(run.out).head.rfind(c.status, 0), 0u) << run.out.substr(0, 200);
    }
}

TEST_F(Cgi, NeverTakesOptionsFromTheVisitorsQuery) {
    // A web server passes a query without "=" as command-line words; these
    // would point the program at a folder of the visitor's choosing.
    std::vector<std::string> environment = Environment("GET", "--modules+%2Fnonexistent");
    zt::RunResult run = zt::RunWebapi({"--modules", "/nonexistent"}, environment, "", true);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Split(run.out).head.rfind("Status: 400 Bad Request\r\n", 0), 0u) << run.out << run.err;
    EXPECT_EQ(zt::ParseJson(Split(run.out).body)["error"]["code"], 101) << "modules loaded from the configuration";

    // Words of the operator's own before them are still read.
    zt::RunResult wrapped = zt::RunWebapi({"cgi", "--modules", "/nonexistent", "--modules", "/nonexistent"},
                                          environment, "", true);
    EXPECT_EQ(Split(wrapped.out).head.rfind("Status: 500 ", 0), 0u) << wrapped.out;
    EXPECT_NE(wrapped.err.find("modules folder /nonexistent"), std::string::npos) << wrapped.err;
}

}  // namespace
