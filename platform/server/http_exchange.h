// One HTTP/1.1 exchange on a connected socket: the request read with
// Boost.Beast's parser under the size limits, the reply written back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/framework/host_reply.h"
#include "platform/framework/request_dispatch.h"

namespace srv {

struct RequestLimits {
    int64_t maxRequestLineBytes = 8192;
    int64_t maxHeaderBytes = 16384;
    int64_t maxBodyBytes = 65536;
};

struct ReceivedRequest {
    fw::RequestInput input;  // remoteAddress and secure are left to the caller
    std::string path;        // the target before "?", undecoded
    std::string version;     // "HTTP/1.1" or "HTTP/1.0"
};

enum class ReadOutcome {
    Complete,
    Refused,  // reply holds the refusal to send (400, 413, 414, 431)
    Gone,     // the client closed or the connection failed: nothing to answer
};

// Reads one request from fd. Answers "Expect: 100-continue" before the
// body. The request line is limited separately from the header fields
// (414), the header fields together (431) and the body (413, refused from
// Content-Length before any of it is read).
ReadOutcome ReadHttpRequest(int fd, const RequestLimits& limits, ReceivedRequest& request, fw::Reply& refusal);

// The reply as HTTP/1.1 with Date, Content-Length and Connection: close;
// without its body for HEAD and for 304.
std::string SerializeHttpReply(const fw::Reply& reply, bool head);

// The reply as a CGI response: the module's own bytes as it wrote them when
// it wrote the reply, else a Status line, the headers and Content-Length.
std::string SerializeCgiReply(const fw::Reply& reply, bool head);

// Writes all of data; false when the peer went away.
bool WriteAll(int fd, const std::string& data);

}  // namespace srv
