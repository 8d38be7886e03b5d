// One API request through the host: decode, find the rows, check, run, reply.
#pragma once

#include <map>
#include <string>

#include "platform/framework/api_registry.h"
#include "platform/framework/host_reply.h"
#include "platform/framework/request_params.h"

namespace fw {

// A request as the transport (HTTP server or CGI) hands it over.
struct RequestInput {
    std::string httpMethod;  // "GET", "HEAD" or "POST"
    std::string query;       // the query string, undecoded
    std::string contentType;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case, repeated fields joined
    std::string remoteAddress;
    bool secure = false;
    // True when the transport itself holds each reply until its notBefore
    // (a timer, without tying up a thread); otherwise HandleAPIRequest waits
    // for it before it returns.
    bool holdsReplies = false;
    // True when the transport sends a reply's body from a file
    // (Reply::bodyFile); otherwise a body the producer left in a file is
    // read into the reply, and so is a module's reply of any size.
    bool takesBodyFiles = false;
};

// What became of one request, beside its reply: for the access log.
struct RequestSummary {
    std::string api;  // as the request named it, empty when it named none
    int code = -1;    // the envelope's code; -1 when a module wrote the reply
};

// params are input's, as DecodeRequestParams made them where the request was
// read: a fault, or a value nested too deep, is refused with 101 before any
// module runs. api, version and method must be there (101), version an
// integer from 1; then the registry's rows for them (102, 103, 104). The
// check runs first, the handler only when it returned true, both with
// standard output captured and the umask put back afterwards. The reply:
//   - a module's exception: 100 (the output so far is dropped);
//   - else what the module wrote, if anything: its CGI reply, taken whole
//     (100 if it is not a well-formed one), its body left in a file
//     (Reply::bodyFile) when the producer offered one and input takes them,
//     or, past kReadBackReplyBytes, in the file its output was captured in;
//   - else, with output switched off, 100: the module promised a reply and
//     wrote none;
//   - else the envelope of the first outcome set (100 when none was).
// A GET or HEAD whose If-None-Match matches the reply's ETag gets 304.
Reply HandleAPIRequest(const APIRegistry& registry, const RequestInput& input, const RequestParams& params,
                       RequestSummary& summary);

}  // namespace fw
