// The replies of the host: what a request's outcome becomes on the wire.
#pragma once

#include <json/value.h>

#include "platform/common/reply_body_file.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fw {

// The host's own error codes.
constexpr int kCodeUnknownError = 100;     // a module threw, crashed, or broke its contract
constexpr int kCodeBadRequest = 101;       // api, version or method missing or malformed; undecodable parameters
constexpr int kCodeNoSuchAPI = 102;
constexpr int kCodeNoSuchMethod = 103;
constexpr int kCodeVersionNotServed = 104;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The largest reply of a module that is read back from the memory file its
// output was captured in, for a transport that takes body files
// (RequestInput::takesBodyFiles); a larger one's body is sent from that file
// (Reply::bodyFile), never copied into memory. The worker channel carries as
// much in its packet.
constexpr size_t kReadBackReplyBytes = 32768;

// One reply, independent of how it travels (HTTP/1.1 or CGI). headers never
// hold Content-Length, Connection, Date or Status: the writer adds those.
struct Reply {
    int status = 200;
    std::string reason;
    HeaderList headers;
    std::string body;
    // A module's own CGI reply, byte for byte as it wrote it; empty for the
    // host's replies, and when the host rewrote the module's (a 304).
    std::string moduleBytes;
    // The body as a range of an open file (a cache entry), for a writer that
    // sends it from the file; body and moduleBytes hold none of it then.
    // Shared, since a Reply is copied.
    std::shared_ptr<const common::BodyFileRange> bodyFile;
    // The earliest the reply may leave (a refused login is answered after a
    // fixed time, whatever was checked); the clock's epoch: at once.
    std::chrono::steady_clock::time_point notBefore{};
};

// HTTP status of an outcome's code: 200 for 0; 500 for 100; 400 for 101 to
// 104, 120 and every other code; 403 for 407.
int HttpStatusForCode(int code);

// The reason phrase of an HTTP status ("Not Found"); "Unknown" otherwise.
const char* ReasonPhrase(int status);

// The JSON envelope: {"success":true,"data":DATA} for code 0, otherwise
// {"success":false,"error":{"code":N,"errors":DATA}} with "errors" only when
// data is not null. Content-Type application/json, never cached.
Reply EnvelopeReply(int code, const Json::Value& data = Json::Value());

// A reply of the protocol layer, not of an API (404, 405, 413, ...): the
// reason phrase as plain text.
Reply StatusReply(int status);

// The value of header name in headers, compared without regard to case;
// nullptr when absent.
const std::string* FindHeader(const HeaderList& headers, const std::string& name);

// For a 200 reply, or a 206 or 416 one of a Range, whose ETag matches
// ifNoneMatch (a list of entity tags or "*", compared weakly), turns reply
// into 304 Not Modified: no body, and of the headers only those a 304 keeps
// (ETag, Cache-Control, Expires, Vary, Content-Location, Last-Modified).
// True when it did.
bool ApplyIfNoneMatch(Reply& reply, const std::string& ifNoneMatch);

}  // namespace fw
