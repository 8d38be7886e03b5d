/*
 * Builds request targets for the thumbnail API and judges the replies. Each public check tests the
 * status first, then the headers and body particular to its kind of reply, and ends in
 * LengthMatches, so a reply passes only if its Content-Length is right as well. The first mismatch
 * ends a check, and its message carries the reply as Shown prints it. Header names are looked up
 * in lower case.
 */
#include "replies.h"

#include <set>

#include "tests/server/harness/echo.h"

namespace e2e {
namespace {

// sizeof counts the terminating zero, hence the minus one: 24 bytes for the first line with its
// \n, 21 for the status text and 4 for the closing \r\n\r\n.
static_assert(sizeof(kNotFoundBlock) - 1 == 49, "the not-found reply is 49 bytes");

::testing::AssertionResult LengthMatches(const zt::HttpReply& reply) {
    auto length = reply.headers.find("content-length");
    // The comparison is between strings, so a missing header fails, and so does a number written
    // differently, such as "07" for seven bytes.
    if (length == reply.headers.end() || length->second != std::to_string(reply.body.size())) {
        return ::testing::AssertionFailure() << "Content-Length is not the body's " << reply.body.size()
                                             << " bytes: " << Shown(reply);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// The link is inserted unencoded, just like the query. Link "abc" with query "path=%2Fx" ends the
// target in "&method=get&_sharing_id=abc&path=%2Fx"; an empty link leaves the parameter out
// altogether.
std::string ThumbTarget(const std::string& link, const std::string& query, int version) {
    std::string target = std::string("/webapi?api=") + kThumbAPI + "&version=" + std::to_string(version) +
                         "&method=get";
    if (!link.empty()) {
        target += "&_sharing_id=" + link;
    }
    return query.empty() ? target : target + "&" + query;
}

std::string PathParam(const std::string& path) {
    return "path=" + zt::Encode(path);
}

std::string Shown(const zt::HttpReply& reply) {
    if (!reply.ok) {
        return "no reply: " + reply.error;
    }
    // Without a blank line find returns npos, and substr then takes everything received.
    std::string head = reply.raw.substr(0, reply.raw.find("\r\n\r\n"));
    std::string body = reply.body.substr(0, 200);
    for (char& c : body) {
        // Image bytes and line breaks would garble the test log, so each byte outside printable
        // ASCII becomes a dot.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            c = '.';
        }
    }
    return "\n" + head + "\n\n" + body;
}

::testing::AssertionResult IsThumbnail(const zt::HttpReply& reply) {
    if (!reply.ok || reply.status != 200) {
        return ::testing::AssertionFailure() << "not a 200 reply: " << Shown(reply);
    }
    auto type = reply.headers.find("content-type");
    if (type == reply.headers.end() || type->second != "image/jpeg") {
        return ::testing::AssertionFailure() << "not image/jpeg: " << Shown(reply);
    }
    // A JPEG starts with the marker FF D8, and the next marker begins with FF. A body shorter than
    // three bytes compares unequal and fails here.
    if (reply.body.compare(0, 3, "\xFF\xD8\xFF") != 0) {
        return ::testing::AssertionFailure() << "the body is no JPEG: " << Shown(reply);
    }
    return LengthMatches(reply);
}

::testing::AssertionResult IsNotFound(const zt::HttpReply& reply) {
    if (!reply.ok || reply.status != 404 || reply.reason != "Not Found") {
        return ::testing::AssertionFailure() << "not a 404 Not Found: " << Shown(reply);
    }
    auto cache = reply.headers.find("cache-control");
    if (cache == reply.headers.end() || cache->second != "no-store") {
        return ::testing::AssertionFailure() << "no Cache-control: no-store: " << Shown(reply);
    }
    if (!reply.body.empty()) {
        return ::testing::AssertionFailure() << "a body: " << Shown(reply);
    }
    // What the web server adds to every reply; anything else came from
    // somewhere other than the bare block.
    static const std::set<std::string> kAllowed = {"cache-control", "content-length", "date", "connection",
                                                   "server"};
    for (const auto& [name, value] : reply.headers) {
        // The list works by exclusion: a Content-Type, for instance, fails the check although
        // nothing names it.
        if (kAllowed.count(name) == 0) {
            return ::testing::AssertionFailure() << "a header " << name << ": " << Shown(reply);
        }
    }
    // The body is known to be empty by now, so this asks for a Content-Length of exactly "0".
    return LengthMatches(reply);
}

::testing::AssertionResult IsError(const zt::HttpReply& reply, int status, int code, const std::string& name,
                                   const std::string& reason) {
    if (!reply.ok || reply.status != status) {
        return ::testing::AssertionFailure() << "not a " << status << " reply: " << Shown(reply);
    }
    auto type = reply.headers.find("content-type");
    if (type == reply.headers.end() || type->second != "application/json") {
        return ::testing::AssertionFailure() << "not JSON: " << Shown(reply);
    }
    Json::Value body = zt::ParseJson(reply.body);
    // A key missing from an object reads as null, which equals neither false nor a number, so an
    // incomplete envelope fails too.
    if (body["success"] != false || body["error"]["code"] != code) {
        return ::testing::AssertionFailure() << "not error " << code << ": " << Shown(reply);
    }
    const Json::Value& detail = body["error"]["errors"];
    if (name.empty() && !detail.isNull()) {
        return ::testing::AssertionFailure() << "a detail where none belongs: " << Shown(reply);
    }
    // The size check rejects members beyond name and reason. With an empty name the reason is
    // ignored, since the test above already demands that there be no detail.
    if (!name.empty() && (detail["name"] != name || detail["reason"] != reason || detail.size() != 2)) {
        return ::testing::AssertionFailure() << "not the detail {\"name\":\"" << name << "\",\"reason\":\"" << reason
                                             << "\"}: " << Shown(reply);
    }
    return LengthMatches(reply);
}

}  // namespace e2e
