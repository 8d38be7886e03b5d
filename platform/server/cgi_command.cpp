#include "cgi_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/common/full_io.h"
#include "platform/framework/host_log.h"
#include "platform/server/client_address.h"
#include "platform/server/http_exchange.h"
#include "platform/server/request_limits.h"
#include "platform/server/request_path.h"
#include "platform/server/request_route.h"
#include "platform/sharing/admission.h"
#include "platform/thumb/cache.h"
#include "platform/thumb/libraries.h"

extern char** environ;

namespace srv {
namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// HTTP_X_ZEDA_SHARING -> x-zeda-sharing.
std::map<std::string, std::string> HeadersFromEnvironment() {
    std::map<std::string, std::string> headers;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        size_t equals = text.find('=');
        if (text.rfind("HTTP_", 0) != 0 || equals == std::string::npos || equals == 5) {
            continue;
        }
        std::string name = text.substr(5, equals - 5);
        for (char& c : name) {
            c = c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        headers[name] = text.substr(equals + 1);
    }
    return headers;
}

bool ReadBody(size_t length, std::string& body) {
    body.resize(length);
    return common::ReadExactly(STDIN_FILENO, body.data(), length);
}

// The limits serve's front reads a request under, applied to the request
// the web server passed on: its request line (414) and header fields (431)
// as they were sent, near enough (REQUEST_URI when the server sets it).
int LimitRefusal(const cfg::ServerSettings& server, const fw::RequestInput& input) {
    std::string target = Variable("REQUEST_URI");
    if (target.empty()) {
        target = Variable("SCRIPT_NAME") + Variable("PATH_INFO") + (input.query.empty() ? "" : "?" + input.query);
    }
    int64_t line = static_cast<int64_t>(input.httpMethod.size() + 1 + target.size() + 9);
    if (line > server.maxRequestLineBytes) {
        return 414;
    }
    int64_t fields = 0;
    for (const auto& [name, value] : input.headers) {
        fields += static_cast<int64_t>(name.size() + 2 + value.size() + 2);
    }
    return fields > server.maxHeaderBytes ? 431 : 0;
}

// The request of the meta-variables; false with refusal set when it cannot
// be served (beyond the limits, a body too large, or one shorter than
// CONTENT_LENGTH says).
bool ReadCgiRequest(const cfg::Config& config, fw::RequestInput& input, fw::Reply& refusal) {
    input.httpMethod = Variable("REQUEST_METHOD");
    input.query = Variable("QUERY_STRING");
    input.contentType = Variable("CONTENT_TYPE");
    input.headers = HeadersFromEnvironment();
    if (int status = LimitRefusal(config.server, input); status != 0) {
        refusal = fw::StatusReply(status);
        return false;
    }
    if (!input.contentType.empty()) {
        input.headers["content-type"] = input.contentType;
    }
    std::string https = Variable("HTTPS");
    ClientOrigin origin = ResolveClient(Variable("REMOTE_ADDR"), https == "on" || https == "1", input.headers,
                                        config.server.trustedProxies);
    input.remoteAddress = origin.address;
    input.secure = origin.secure;
    std::string length = Variable("CONTENT_LENGTH");
    if (length.empty()) {
        return true;
    }
    if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 18) {
        refusal = fw::StatusReply(400);
        return false;
    }
    long long bytes = std::atoll(length.c_str());
    if (bytes > config.server.maxBodyBytes) {
        refusal = fw::StatusReply(413);
        return false;
    }
    if (!ReadBody(static_cast<size_t>(bytes), input.body)) {
        refusal = fw::StatusReply(400);
        return false;
    }
    return true;
}

// As root, before the module takes on the link owner's identity: the
// owner's folder of the thumbnail cache, which only root may make, and the
// cache's root itself, which no serve has made on a server that runs only
// the CGI form.
void PrepareOwnersCache(const fw::RequestInput& input, const fw::RequestParams& params) {
    if (geteuid() != 0) {
        return;
    }
    sharing::LinkAdmission admission;
    Route route = RouteOf(input, params, admission, static_cast<int64_t>(std::time(nullptr)));
    if (route.toOwner) {
        thumb::PrepareCacheRoot();
        thumb::PrepareOwnerFolderOf(cfg::CurrentConfig().CacheDir(), route.link.GetOwner());
    }
}

// The reply on standard output; a body in a file follows its header block
// from the file, never read into memory, wherever SerializeCgiReply would
// have written the body: after a module's own bytes, or a status that has
// one.
bool WriteReply(const fw::Reply& reply, bool head) {
    if (!WriteAll(STDOUT_FILENO, SerializeCgiReply(reply, head))) {
        return false;
    }
    const bool bodiless = head || (reply.moduleBytes.empty() && (reply.status == 304 || reply.status == 204));
    return !reply.bodyFile || bodiless ||
           common::SendFileRange(STDOUT_FILENO, reply.bodyFile->fd.Get(), reply.bodyFile->offset,
                                 reply.bodyFile->length);
}

}  // namespace

int RunCgiCommand() {
    if (std::getenv("REQUEST_METHOD") == nullptr) {
        std::fprintf(stderr, "zeda-webapi cgi: REQUEST_METHOD is not set (not run as a CGI program?)\n");
        return kExitUsage;
    }
    const cfg::Config& config = cfg::CurrentConfig();
    fw::Reply reply;
    fw::RequestInput input;
    bool head = Variable("REQUEST_METHOD") == "HEAD";
    fw::APIRegistry registry;
    common::Status ready = ApplyRequestLimits(config.limits);
    if (ready.Ok()) {
        ready = LoadAPIs(config.modulesDir, registry);
    }
    if (!ready.Ok()) {
        fw::LogLine(ready.Message());
        reply = fw::EnvelopeReply(fw::kCodeUnknownError);
    } else if (ReadCgiRequest(config, input, reply)) {
        ServerIdentity identity;
        identity.name = Variable("SERVER_NAME");
        identity.port = Variable("SERVER_PORT");
        identity.protocol = Variable("SERVER_PROTOCOL").empty() ? "HTTP/1.1" : Variable("SERVER_PROTOCOL");
        identity.scriptName = Variable("SCRIPT_NAME");
        fw::RequestSummary summary;
        fw::RequestParams params = fw::DecodeRequestParams(input);
        PrepareOwnersCache(input, params);
        input.takesBodyFiles = true;  // WriteReply sends them from the file
        reply = ServeAPIRequest(registry, input, params, identity, summary);
    }
    return WriteReply(reply, head) ? kExitOk : kExitFailure;
}

}  // namespace srv
