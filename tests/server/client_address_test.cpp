// Whose address a request carries: the peer's, or the client's behind a
// trusted reverse proxy.
#include "platform/server/client_address.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientAddress, BelievesForwardedHeadersOnlyFromTrustedProxies) {
    const std::vector<std::string> trusted = {"127.0.0.1", "10.0.0.2", "::1"};
    struct Case {
        std::string peer;
        std::string forwardedFor;  // empty: no header
        std::string forwardedProto;
        std::string address;
        bool secure;
    };
    const Case cases[] = {
        {"192.0.2.9", "203.0.113.7", "https", "192.0.2.9", false},  // untrusted peer: headers ignored
        {"127.0.0.1", "", "", "127.0.0.1", false},
        {"127.0.0.1", "203.0.113.7", "", "203.0.113.7", false},
        {"127.0.0.1", "203.0.113.7", "https", "203.0.113.7", true},
        {"127.0.0.1", "203.0.113.7", "http, https", "203.0.113.7", true},
        {"127.0.0.1", "203.0.113.7", "https, http", "203.0.113.7", false},
        // A client may send its own X-Forwarded-For: only the hops the
        // trusted proxies appended count.
        {"127.0.0.1", "198.51.100.66, 203.0.113.7", "", "203.0.113.7", false},
        {"127.0.0.1", "198.51.100.66, 203.0.113.7, 10.0.0.2", "", "203.0.113.7", false},
        {"127.0.0.1", "10.0.0.2", "", "10.0.0.2", false},
        {"127.0.0.1", "not-an-address, 10.0.0.2", "", "10.0.0.2", false},
        {"127.0.0.1", "203.0.113.7, garbage", "", "127.0.0.1", false},
        {"::ffff:127.0.0.1", "2001:db8::1", "", "2001:db8::1", false},
        {"::1", "2001:DB8:0::1", "HTTPS", "2001:db8::1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer + " / " + c.forwardedFor + " / " + c.forwardedProto);
        std::map<std::string, std::string> headers;
        if (!c.forwardedFor.empty()) {
            headers["x-forwarded-for"] = c.forwardedFor;
        }
        if (!c.forwardedProto.empty()) {
            headers["x-forwarded-proto"] = c.forwardedProto;
        }
        srv::ClientOrigin origin = srv::ResolveClient(c.peer, false, headers, trusted);
        EXPECT_EQ(origin.address, c.address);
        EXPECT_EQ(origin.secure, c.secure);
    }
    srv::ClientOrigin direct = srv::ResolveClient("192.0.2.9", true, {{"x-forwarded-proto", "http"}}, trusted);
    EXPECT_TRUE(direct.secure) << "an untrusted peer's header cannot take HTTPS away either";
    EXPECT_EQ(srv::ResolveClient("127.0.0.1", false, {{"x-forwarded-for", "203.0.113.7"}}, {}).address, "127.0.0.1");
}

}  // namespace
