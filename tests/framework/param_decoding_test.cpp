// How request texts become parameter values, as a module sees them through
// GetParam and the typed fetches, over HTTP.
#include <gtest/gtest.h>

#include <memory>

#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"
#include "tests/server/harness/server_process.h"

namespace {

// Sends encoded texts to the echo module and compares what it reports for a parameter with the
// expected JSON value. The module is told through "names" which parameters to fetch, and reports
// for each the GetParam value and the results of the string, int and array fetches. A text that
// does not suit a fetch is still answered with 200 and marked invalid in the report. Only texts
// that cannot be decoded at all are refused by the host, with code 101. One server process serves
// the whole suite.
class ParamDecoding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zt::ServerOptions options;
        // The limit has to admit the largest body sent here, a value of just over 100 KB that
        // grows further when percent-encoded. The deeply nested body takes 30,005 bytes.
        options.configToml = "[server]\nmax_body_bytes = 300000\n";
        s_server = std::make_unique<zt::ServerProcess>(options);
    }
    static void TearDownTestSuite() { s_server.reset(); }
    void SetUp() override { ASSERT_TRUE(s_server->Started()) << s_server->StartError(); }

    static int Port() { return s_server->Port(); }

    // What the echo module saw of parameter x.
    static Json::Value SeenOfX(const zt::HttpReply& reply) {
        // A missing member reads as null, so an error reply without "data" shows up as a mismatch
        // in the caller and not as a crash here.
        return zt::ParseJson(reply.body)["data"]["params"]["x"];
    }

    static std::unique_ptr<zt::ServerProcess> s_server;
};

std::unique_ptr<zt::ServerProcess> ParamDecoding::s_server;

// The function may share its name with the JsonCpp namespace, because a name before "::" is looked
// up only among namespaces, types and templates. Expected values built here pass through the same
// parser as the replies. That matters for -2147483648, which in C++ is the negation of a number
// too large for int.
Json::Value Json(const std::string& text) {
    return zt::ParseJson(text);
}

// Stands in for a value when a fetch reports invalid, so one comparison covers both. It works as
// long as no row sends this very text.
const Json::Value kInvalid("<invalid>");

std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

TEST_F(ParamDecoding, TextsBecomeValuesByTheRules) {
    struct Case {
        std::string encoded;  // x's value as sent in the query string
        Json::Value value;    // GetParam
        // The string fetch keeps the spelling of the request: 1e3 stays "1e3" although GetParam
        // gives 1000.0. Null, arrays and objects have no string form and are invalid.
        Json::Value asString; // GetAndCheckString, kInvalid when invalid
        // Only whole numbers of 32 bits pass. 2147483647 is accepted and 2147483648 is invalid,
        // although GetParam still gives the latter as a number.
        Json::Value asInt;
        // A value that is no array is wrapped as the single element of one, so 1 gives [1], "01"
        // gives ["01"] and null gives [null]. An object is the exception and is invalid.
        Json::Value asArray;
    };
    // A text that is strict JSON becomes that value and other text stays as it is, so 01, 1. and
    // +1 remain strings, as does 1e400, which no double can hold. A quoted text is not unwrapped:
    // "abc" keeps its quotes. Reals are written as 1000.0 because JsonCpp does not treat a real
    // and an integer as equal.
    const Case cases[] = {
        {"1", 1, "1", 1, Json("[1]")},
        {"-0", 0, "-0", 0, Json("[0]")},
        {"01", "01", "01", kInvalid, Json("[\"01\"]")},
        {"1.5", 1.5, "1.5", kInvalid, Json("[1.5]")},
        {"1e3", 1000.0, "1e3", kInvalid, Json("[1000.0]")},
        {"1.", "1.", "1.", kInvalid, Json("[\"1.\"]")},
        {"%2B1", "+1", "+1", kInvalid, Json("[\"+1\"]")},
        {"2147483647", 2147483647, "2147483647", 2147483647, Json("[2147483647]")},
        {"-2147483648", Json("-2147483648"), "-2147483648", Json("-2147483648"), Json("[-2147483648]")},
        {"2147483648", Json("2147483648"), "2147483648", kInvalid, Json("[2147483648]")},
        {"1e400", "1e400", "1e400", kInvalid, Json("[\"1e400\"]")},
        {"true", true, "true", kInvalid, Json("[true]")},
        {"false", false, "false", kInvalid, Json("[false]")},
        {"null", Json::Value(), kInvalid, kInvalid, Json("[null]")},
        {"True", "True", "True", kInvalid, Json("[\"True\"]")},
        {"%5B1%2C%22a%22%5D", Json("[1,\"a\"]"), kInvalid, kInvalid, Json("[1,\"a\"]")},
        {"%5B%5D", Json("[]"), kInvalid, kInvalid, Json("[]")},
        {"%7B%22a%22%3A1%7D", Json("{\"a\":1}"), kInvalid, kInvalid, kInvalid},
        // As deep as a parameter may nest.
        {Repeated("%5B", 64) + Repeated("%5D", 64), Json(Repeated("[", 64) + Repeated("]", 64)), kInvalid, kInvalid,
         Json(Repeated("[", 64) + Repeated("]", 64))},
        // Not strict JSON, so plain text.
        {"%5B01%5D", "[01]", "[01]", kInvalid, Json("[\"[01]\"]")},
        {"%5B1%2C%5D", "[1,]", "[1,]", kInvalid, Json("[\"[1,]\"]")},
        {"%7B%22a%22%3A1%2C%22a%22%3A2%7D", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", kInvalid,
         Json("[\"{\\\"a\\\":1,\\\"a\\\":2}\"]")},
        {"%5B%22%5Cu0000%22%5D", "[\"\\u0000\"]", "[\"\\u0000\"]", kInvalid, Json("[\"[\\\"\\\\u0000\\\"]\"]")},
        {"%5B1%5D%20", "[1] ", "[1] ", kInvalid, Json("[\"[1] \"]")},
        {"%201", " 1", " 1", kInvalid, Json("[\" 1\"]")},
        {"%22abc%22", "\"abc\"", "\"abc\"", kInvalid, Json("[\"\\\"abc\\\"\"]")},
        {"", "", "", kInvalid, Json("[\"\"]")},
        {"a+b%20c", "a b c", "a b c", kInvalid, Json("[\"a b c\"]")},
        {"a%25b%2b", "a%b+", "a%b+", kInvalid, Json("[\"a%b+\"]")},
        {"%2Fa%2C%2Fb", "/a,/b", "/a,/b", kInvalid, Json("[\"/a,/b\"]")},
        {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9", kInvalid, Json("[\"caf\xC3\xA9\"]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("x=" + c.encoded);
        zt::HttpReply reply = zt::Get(Port(), zt::EchoTarget("names=x&x=" + c.encoded));
        ASSERT_TRUE(reply.ok) << reply.error;
        ASSERT_EQ(reply.status, 200) << reply.body;
        Json::Value seen = SeenOfX(reply);
        EXPECT_TRUE(seen["has"].asBool());
        EXPECT_EQ(seen["value"], c.value) << reply.body;
        auto typed = [](const Json::Value& fetch) { return fetch["invalid"].asBool() ? kInvalid : fetch["value"]; };
        EXPECT_EQ(typed(seen["string"]), c.asString);
        EXPECT_EQ(typed(seen["int"]), c.asInt);
        EXPECT_EQ(typed(seen["array"]), c.asArray);
        // "set" is true even where the fetch is invalid. It tells a parameter of the wrong type
        // from an absent one, which the next test covers.
        for (const char* fetch : {"string", "int", "array"}) {
            EXPECT_TRUE(seen[fetch]["set"].asBool()) << fetch;
        }
    }
}

TEST_F(ParamDecoding, AnAbsentParameterIsInvalidOnlyWhenRequired) {
    zt::HttpReply reply = zt::Get(Port(), zt::EchoTarget("names=x"));
    Json::Value seen = SeenOfX(reply);
    EXPECT_FALSE(seen["has"].asBool());
    EXPECT_EQ(seen["value"], "<absent>") << "GetParam gives the default";
    EXPECT_FALSE(seen["string"]["set"].asBool());
    EXPECT_TRUE(seen["string"]["invalid"].asBool()) << "fetched as required";
    // An absent optional parameter is neither set nor invalid, so a module that looks only at
    // "invalid" would take it for a usable value.
    EXPECT_FALSE(seen["int"]["set"].asBool());
    EXPECT_FALSE(seen["int"]["invalid"].asBool()) << "fetched as optional";
    EXPECT_TRUE(seen["array"]["invalid"].asBool());
}

TEST_F(ParamDecoding, LaterTextsReplaceEarlierOnesAndTheBodyWins) {
    struct Case {
        std::string query;
        std::string body;
        std::string contentType;
        Json::Value x;
    };
    // In the second row the empty piece between the two "&" is skipped, and the bare x counts as x
    // with an empty text, replacing the 1. A body is read only when its type is the form type,
    // with or without a charset: the text/plain row keeps the query's 1. A body without x leaves
    // the query's x alone.
    const Case cases[] = {
        {"x=1&x=2", "", "", 2},
        {"x=1&&x&y=", "", "", ""},
        {"x=1", "x=2", "application/x-www-form-urlencoded", 2},
        {"x=1", "x=2&x=3", "application/x-www-form-urlencoded; charset=UTF-8", 3},
        {"x=1", "y=2", "application/x-www-form-urlencoded", 1},
        {"x=1", "x=2", "text/plain", 1},
        {"", "x=%5B%22a%22%5D", "application/x-www-form-urlencoded", Json("[\"a\"]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query + " | " + c.body);
        std::string target = zt::EchoTarget("names=x" + (c.query.empty() ? "" : "&" + c.query));
        // An empty content type marks a row that is sent as GET without a body.
        zt::HttpReply reply = c.contentType.empty() ? zt::Get(Port(), target) : zt::Post(Port(), target, c.body, c.contentType);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(SeenOfX(reply)["value"], c.x) << reply.body;
    }
    // api, version and method may come in the body too.
    zt::HttpReply posted = zt::Post(Port(), "/webapi", "api=ZEDA.Test.Echo&version=2&method=get");
    // The target has no query here, so the module can only have been found through the body;
    // version 2 also shows that the body's number was used.
    EXPECT_EQ(zt::ParseJson(posted.body)["data"]["version"], 2) << posted.body;
}

TEST_F(ParamDecoding, RefusesMalformedEscapesAndNulBytesWith101) {
    auto refusal = [](const std::string& name, const std::string& reason) {
        Json::Value detail(Json::objectValue);
        // When the name itself cannot be decoded there is nothing fit to report, so the detail
        // carries the reason alone.
        if (!name.empty()) {
            detail["name"] = name;
        }
        detail["reason"] = reason;
        return detail;
    };
    struct Case {
        std::string query;
        std::string body;
        Json::Value errors;
    };
    // The NUL row gives its length of 5, since a string built from the bare literal would end at
    // the NUL and send "x=a". In the last row each of the 40 repeats opens an array and an object,
    // which makes 80 levels, above the 64 that the decoding test accepts.
    const Case cases[] = {
        {"x=%zz", "", refusal("x", "malformed escape")},
        {"x=%4", "", refusal("x", "malformed escape")},
        {"x=%", "", refusal("x", "malformed escape")},
        {"x=a%g0", "", refusal("x", "malformed escape")},
        {"%zz=1", "", refusal("", "malformed escape")},
        {"x=a%00b", "", refusal("x", "NUL byte")},
        {"x%00=1", "", refusal("", "NUL byte")},
        {"", "x=%G1", refusal("x", "malformed escape")},
        {"", std::string("x=a\0b", 5), refusal("x", "NUL byte")},
        // Deeper than any reader's stack should go: refused before a module parses it.
        {"", "path=" + Repeated("%5B", 5000) + Repeated("%5D", 5000), refusal("path", "nested too deep")},
        {"path=" + Repeated("%5B%7B%22a%22%3A", 40) + "1" + Repeated("%7D%5D", 40), "",
         refusal("path", "nested too deep")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query + " | " + c.body);
        // No "names" are asked for, so no fetch by the module is involved: a bad parameter is
        // refused even if nobody would read it.
        std::string target = zt::EchoTarget(c.query);
        zt::HttpReply reply = c.body.empty() ? zt::Get(Port(), target) : zt::Post(Port(), target, c.body);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, 400);
        Json::Value error = zt::ParseJson(reply.body)["error"];
        EXPECT_EQ(error["code"], 101) << reply.body;
        EXPECT_EQ(error["errors"], c.errors) << reply.body;
    }
}

TEST_F(ParamDecoding, CarriesA100KilobyteValueWhole) {
    std::string value;
    // The size ends the loop and i only numbers the pieces, so a lost or swapped stretch changes
    // the value. The last piece may carry it a few bytes past 102,400. The spaces, slashes, commas
    // and two-byte letters exercise the decoding along the way.
    for (int i = 0; value.size() < 100 * 1024; ++i) {
        value += "/folder " + std::to_string(i) + "/caf\xC3\xA9,";
    }
    zt::HttpReply reply = zt::Post(Port(), zt::EchoTarget("names=x"), "x=" + zt::Encode(value));
    // Only the start of the body is printed, as a failure would otherwise put the whole value in
    // the output.
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    EXPECT_EQ(SeenOfX(reply)["string"]["value"], value);
}

}  // namespace
