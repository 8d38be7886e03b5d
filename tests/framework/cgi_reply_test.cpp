// Reading a module's own CGI reply.
#include "platform/framework/cgi_reply.h"

#include <gtest/gtest.h>

namespace {

TEST(CgiReply, TakesStatusHeadersAndBody) {
    struct Case {
        std::string bytes;
        int status;
        std::string reason;
        std::string body;
    };
    const Case cases[] = {
        // The module's not-found reply: a bare LF, then CR LF, then an empty CR LF line.
        {"Cache-control: no-store\nStatus: 404 Not Found\r\n\r\n", 404, "Not Found", ""},
        {"Content-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc", 200, "OK", "abc"},
        {"Status: 201\nContent-Type: text/plain\n\nx\r\n\r\n", 201, "Created", "x\r\n\r\n"},
        {"Location: /elsewhere\r\n\r\n", 302, "Found", ""},
        {"Status: 200 Fine Thanks\r\nContent-Type: text/plain\r\n\r\n", 200, "Fine Thanks", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        fw::Reply reply;
        std::string error;
        ASSERT_TRUE(fw::ParseCgiReply(c.bytes, reply, error)) << error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.moduleBytes, c.bytes);
        EXPECT_EQ(fw::FindHeader(reply.headers, "Status"), nullptr);
        EXPECT_EQ(fw::FindHeader(reply.headers, "Content-Length"), nullptr) << "the host frames the body itself";
    }
    fw::Reply reply;
    std::string error;
    ASSERT_TRUE(fw::ParseCgiReply("Content-Type: a/b\r\nTransfer-Encoding: chunked\r\nX-Y:  z \r\n\r\n", reply, error));
    ASSERT_EQ(reply.headers.size(), 2u) << "hop-by-hop fields are dropped";
    EXPECT_EQ(reply.headers[1], (std::pair<std::string, std::string>("X-Y", "z")));
}

TEST(CgiReply, RefusesWhatIsNoCgiReply) {
    const std::string cases[] = {
        "hello\n",
        "Content-Type: text/plain\r\n",                       // no end of the header block
        "Content-Type: text/plain",                           // no line end at all
        "X-Only: header\r\n\r\nbody",                         // neither Status, Content-Type nor Location
        "Status: 99 Low\r\n\r\n",
        "Status: 100 Continue\r\n\r\n",                       // not a final status
        "Status: 600 High\r\n\r\n",
        "Status: 2000\r\n\r\n",
        "Status: 200 OK\r\nStatus: 404 Not Found\r\n\r\n",
        "Content-Type: a/b\r\nContent-Length: 10\r\n\r\nshort",
        "Bad Name: x\r\nContent-Type: a/b\r\n\r\n",
        ": no name\r\nContent-Type: a/b\r\n\r\n",
        std::string("Content-Type: a/b\x01\r\n\r\n"),
        "Content-Type: a/b\r\n" + std::string(fw::kMaxCgiHeaderBytes, 'x') + "\r\n\r\n",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 60));
        fw::Reply reply;
        std::string error;
        EXPECT_FALSE(fw::ParseCgiReply(bytes, reply, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
