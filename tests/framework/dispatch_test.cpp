// The request path of the framework through zeda-webapi serve: host codes,
// check before handler, faults of modules, modules' own replies, 304, HEAD,
// and what a module sees of the request and of its environment.
#include <gtest/gtest.h>

#include <memory>

#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"

namespace {

// Sends real HTTP requests to one server process shared by the suite and judges the replies as a
// client receives them. SetUpTestSuite starts the process before the first test, SetUp stops a
// test whose server never came up, and the tests reach it through Port(). The echo module is
// steered by the query, where "do" picks the outcome or fault to produce. Log text gathers over
// the whole suite, so tests look for lines in it and do not count them. A fault caused by one test
// must leave the process able to answer the next.
class Dispatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zt::ServerOptions options;
        // What the server's own environment holds must not reach a module.
        options.environment = {"ZT_SERVER_SECRET=1", "HTTP_X_ZEDA_SHARING=from-the-server"};
        s_server = std::make_unique<zt::ServerProcess>(options);
    }
    static void TearDownTestSuite() {
        // A server that broke down during the tests shows here as an exit status other than 0.
        // Stop has to come before reset, because the failure message still reads the log through
        // s_server.
        EXPECT_EQ(s_server->Stop(), 0) << s_server->Log();
        s_server.reset();
    }
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test asks for
    // the port of a server that did not start.
    void SetUp() override { ASSERT_TRUE(s_server->Started()) << s_server->StartError(); }

    static int Port() { return s_server->Port(); }
    // Static because GoogleTest builds a new fixture object for each test, while the process has
    // to outlive them all.
    static std::unique_ptr<zt::ServerProcess> s_server;
};

std::unique_ptr<zt::ServerProcess> Dispatch::s_server;

// The result is compared as a whole with the reply's "errors", so a further member in the reply
// fails the test as surely as a missing one.
Json::Value Detail(const std::string& name, const std::string& reason) {
    Json::Value detail(Json::objectValue);
    detail["name"] = name;
    detail["reason"] = reason;
    return detail;
}

TEST_F(Dispatch, AnswersEveryOutcomeWithTheEnvelopeAndItsStatus) {
    const std::string echo = "api=ZEDA.Test.Echo&version=1&method=get";
    Json::Value asked(Json::objectValue);
    asked["why"] = "asked";
    struct Case {
        std::string query;
        int status;
        int code;  // 0: success
        // Null means that the reply must have no "errors" member at all, not one that holds null.
        Json::Value errors;
    };
    // The code decides the HTTP status: 407 becomes 403, 100 becomes 500, and 5, 101 to 104 and
    // 120 become 400. An empty api counts as missing (101), while one in the wrong letter case is
    // unknown (102). The version must be a plain whole number above 0, so "1.0" is a type error,
    // but a well-formed 3 that the module lacks is 104.
    const Case cases[] = {
        {echo, 200, 0, Json::Value()},
        {"api=ZEDA.Test.Echo&version=2&method=get", 200, 0, Json::Value()},
        {"version=1&method=get", 400, 101, Detail("api", "required")},
        {"api=&version=1&method=get", 400, 101, Detail("api", "required")},
        {"api=ZEDA.Test.Echo&method=get", 400, 101, Detail("version", "required")},
        {"api=ZEDA.Test.Echo&version=1", 400, 101, Detail("method", "required")},
        {"api=ZEDA.Test.Echo&version=one&method=get", 400, 101, Detail("version", "type")},
        {"api=ZEDA.Test.Echo&version=0&method=get", 400, 101, Detail("version", "type")},
        {"api=ZEDA.Test.Echo&version=1.0&method=get", 400, 101, Detail("version", "type")},
        {"api=Nope&version=1&method=get", 400, 102, Json::Value()},
        {"api=zeda.test.echo&version=1&method=get", 400, 102, Json::Value()},
        {"api=ZEDA.Test.Echo&version=1&method=put", 400, 103, Json::Value()},
        {"api=ZEDA.Test.Echo&version=3&method=get", 400, 104, Json::Value()},
        // The check refuses: its outcome, and the handler (which would abort) never runs.
        {echo + "&fail=1&do=abort", 400, 120, Detail("fail", "type")},
        {echo + "&do=error&code=407", 403, 407, asked},
        {echo + "&do=error&code=120", 400, 120, asked},
        {echo + "&do=error&code=5", 400, 5, asked},
        {echo + "&do=error&code=100", 500, 100, asked},
        // Faults of a module: code 100, and the server goes on.
        {echo + "&do=throw", 500, 100, Json::Value()},
        {echo + "&do=throw_other", 500, 100, Json::Value()},
        {echo + "&do=check_throw", 500, 100, Json::Value()},
        {echo + "&do=check_silent", 500, 100, Json::Value()},
        {echo + "&do=none", 500, 100, Json::Value()},
        {echo + "&do=quiet", 500, 100, Json::Value()},
        {echo + "&do=garbage", 500, 100, Json::Value()},
        // Only the first outcome counts.
        {echo + "&do=twice", 200, 0, Json::Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        zt::HttpReply reply = zt::Get(Port(), "/webapi?" + c.query);
        // Fatal on purpose: the checks below need a reply, and once an exchange fails the
        // remaining rows would mostly repeat the same failure.
        ASSERT_TRUE(reply.ok) << reply.error << s_server->Log();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers["content-type"], "application/json");
        EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
        EXPECT_EQ(reply.headers["connection"], "close");
        Json::Value body = zt::ParseJson(reply.body);
        // JsonCpp's comparison includes the type, so "success" has to be a real boolean; a 1 or
        // the text "true" would fail.
        EXPECT_EQ(body["success"], Json::Value(c.code == 0)) << reply.body;
        if (c.code == 0) {
            EXPECT_TRUE(body["data"].isObject()) << reply.body;
        } else {
            EXPECT_EQ(body["error"]["code"], c.code) << reply.body;
            // This must come before the next line. On a value that is not const, operator[] adds a
            // missing member as null, after which isMember would be true for every reply.
            EXPECT_EQ(body["error"].isMember("errors"), !c.errors.isNull()) << reply.body;
            EXPECT_EQ(body["error"]["errors"], c.errors) << reply.body;
        }
    }
    // These faults are hard or impossible to tell from the reply. After do=twice, for example, the
    // client gets an ordinary 200, and only the log shows that code 999 was dropped.
    std::string log = s_server->Log();
    EXPECT_NE(log.find("threw: the handler was asked to throw"), std::string::npos) << log;
    EXPECT_NE(log.find("a second outcome (code 999) after code 0 is ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("switched the host's output off and wrote no reply"), std::string::npos) << log;
}

TEST_F(Dispatch, TakesAModulesOwnReplyWhole) {
    zt::HttpReply notFound = zt::Get(Port(), zt::EchoTarget("do=notfound"));
    ASSERT_TRUE(notFound.ok) << notFound.error;
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(notFound.reason, "Not Found");
    EXPECT_EQ(notFound.headers["cache-control"], "no-store");
    EXPECT_EQ(notFound.headers.count("content-type"), 0u) << "the host adds nothing of its own";
    EXPECT_EQ(notFound.body, "");

    // The "+" decodes to a space, so the module is asked for the status "201 Made". The host has
    // to split it into the number and the reason, and keep this reason instead of the usual
    // "Created".
    zt::HttpReply created = zt::Get(Port(), zt::EchoTarget("do=cgi&status=201+Made"));
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.reason, "Made");
    EXPECT_EQ(created.headers["content-type"], "text/plain");
    EXPECT_EQ(created.body, "body of cgi\n");

    zt::HttpReply streamed = zt::Get(Port(), zt::EchoTarget("do=stream"));
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.body, "body of stream\n");
    // 15 is the 14 characters of "body of stream" plus the newline.
    EXPECT_EQ(streamed.headers["content-length"], "15");
}

TEST_F(Dispatch, AnswersIfNoneMatchFromTheModulesETag) {
    struct Case {
        std::string target;
        std::string ifNoneMatch;
        int status;
    };
    // Tags are compared weakly, so W/"v1" matches "v1", and one match in a list is enough. The
    // quotes belong to the tag: a bare v1 matches nothing and gets the full 200. A matching tag
    // turns a 200 into a 304 but leaves the module's 404 as it is.
    const Case cases[] = {
        {zt::EchoTarget("do=stream&etag=v1"), "\"v1\"", 304},
        {zt::EchoTarget("do=stream&etag=v1"), "W/\"v1\"", 304},
        {zt::EchoTarget("do=stream&etag=v1"), "\"v0\", \"v1\"", 304},
        {zt::EchoTarget("do=stream&etag=v1"), "*", 304},
        {zt::EchoTarget("do=stream&etag=v1"), "\"v2\"", 200},
        {zt::EchoTarget("do=stream&etag=v1"), "v1", 200},
        {zt::EchoTarget("do=cgi&etag=v1&status=404+Not+Found"), "\"v1\"", 404},
        {zt::EchoTarget(), "*", 200},  // the host's own reply has no ETag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " / " + c.ifNoneMatch);
        zt::HttpReply reply = zt::Get(Port(), c.target, "If-None-Match: " + c.ifNoneMatch + "\r\n");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        // A 304 keeps the headers that let a cache renew its copy, and drops the type of a body it
        // does not carry.
        if (c.status == 304) {
            EXPECT_EQ(reply.headers["etag"], "\"v1\"");
            EXPECT_EQ(reply.headers["cache-control"], "max-age=60");
            EXPECT_EQ(reply.headers.count("content-type"), 0u);
            // The blank line that closes the headers has to be the last thing received; a single
            // byte of body after it would shift these four characters.
            EXPECT_EQ(reply.raw.substr(reply.raw.size() - 4), "\r\n\r\n") << "no body";
        }
    }
    // The same target and tag gave 304 with GET in the first row, so the method alone makes the
    // difference.
    zt::HttpReply post = zt::Exchange(Port(), "POST " + zt::EchoTarget("do=stream&etag=v1") +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: \"v1\"\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 200) << "only GET and HEAD are conditional";
}

TEST_F(Dispatch, AnswersHeadWithTheHeadersOfGetAndNoBody) {
    for (const std::string& query : {std::string(), std::string("do=stream"), std::string("api=Nope")}) {
        SCOPED_TRACE(query);
        // EchoTarget already names the echo module's api, so the unknown api needs a target of its
        // own. It covers an error reply made by the host, beside a success by the host and a reply
        // streamed by the module.
        std::string target = query == "api=Nope" ? "/webapi?api=Nope&version=1&method=get" : zt::EchoTarget(query);
        zt::HttpReply get = zt::Get(Port(), target + "&names=names");
        zt::HttpReply head = zt::Exchange(Port(), "HEAD " + target + "&names=names HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
        ASSERT_TRUE(head.ok) << head.error;
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
        EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n") << "no body";
        // Without this, a GET that returned nothing would make the missing body of HEAD prove
        // nothing.
        EXPECT_FALSE(get.body.empty());
    }
}

TEST_F(Dispatch, ModuleSeesOnlyTheRequestInItsEnvironment) {
    // The session cookie's name ends in the sharing id from the header. The plain sharing_sid
    // cookie belongs to another link and must not be picked up. The Proxy header is here because
    // CGI naming would turn it into HTTP_PROXY, which many HTTP clients read as their own proxy
    // setting.
    zt::HttpReply reply = zt::Get(Port(), zt::EchoTarget("x=1"),
                                  "X-ZEDA-Sharing: link-from-header\r\n"
                                  "Cookie: theme=dark; sharing_sid_link-from-header=sid-1; sharing_sid=other-link; "
                                  "sharing_sid_link-from-header=sid-2\r\n"
                                  "Proxy: http://attacker.invalid\r\n"
                                  "Authorization: Basic c2VjcmV0\r\n"
                                  "User-Agent: zeda-test\r\n");
    ASSERT_TRUE(reply.ok) << reply.error;
    Json::Value data = zt::ParseJson(reply.body)["data"];
    EXPECT_EQ(data["sharing"], "link-from-header");
    EXPECT_EQ(data["sid"], "sid-1") << "the first of a repeated cookie wins";
    EXPECT_EQ(data["user"], "") << "no login sessions in this product";
    // Being const, this reference reads a missing member as null without adding it, so the lookups
    // below cannot upset the isMember checks.
    const Json::Value& environment = data["environ"];
    EXPECT_EQ(environment["REQUEST_METHOD"], "GET");
    // The query arrives exactly as sent and not decoded, with the api, version and method from
    // EchoTarget ahead of x.
    EXPECT_EQ(environment["QUERY_STRING"], "api=ZEDA.Test.Echo&version=1&method=get&x=1");
    EXPECT_EQ(environment["REMOTE_ADDR"], "127.0.0.1");
    EXPECT_EQ(environment["GATEWAY_INTERFACE"], "CGI/1.1");
    EXPECT_EQ(environment["HTTP_USER_AGENT"], "zeda-test");
    // The server's own environment holds this variable as "from-the-server", so the request's
    // header has to replace it.
    EXPECT_EQ(environment["HTTP_X_ZEDA_SHARING"], "link-from-header");
    // Three sources are ruled out: variables of the server process, the two request headers that
    // are held back, and HTTPS, which would claim encryption for a plain HTTP request.
    for (const char* absent : {"ZT_SERVER_SECRET", "PATH", "HOME", "HTTP_PROXY", "HTTP_AUTHORIZATION", "HTTPS"}) {
        EXPECT_FALSE(environment.isMember(absent)) << absent;
    }

    // Without the header the sharing id is unset, whatever the server's
    // environment holds; a header spelt with "_" does not pose as it.
    for (const std::string& headers : {std::string(), std::string("X_ZEDA_Sharing: forged\r\n")}) {
        SCOPED_TRACE(headers);
        // CGI naming turns "-" into "_", so both spellings of the header would end as
        // HTTP_X_ZEDA_SHARING. The first pass sends no header and the second only the underscore
        // form; both must leave the id null and not empty.
        zt::HttpReply bare = zt::Get(Port(), zt::EchoTarget(), headers);
        Json::Value bareData = zt::ParseJson(bare.body)["data"];
        EXPECT_TRUE(bareData["sharing"].isNull()) << bare.body;
        EXPECT_EQ(bareData["sid"], "");
    }
}

}  // namespace
