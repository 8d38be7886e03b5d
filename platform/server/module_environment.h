// The environment a module runs in: CGI meta-variables (RFC 3875) made from
// the request alone, so nothing of the server's own environment reaches it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/framework/request_dispatch.h"

namespace srv {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ServerIdentity {
    std::string name;  // SERVER_NAME
    std::string port;  // SERVER_PORT
    std::string protocol = "HTTP/1.1";
    std::string scriptName = "/webapi";
};

// GATEWAY_INTERFACE, SERVER_*, REQUEST_METHOD, QUERY_STRING, SCRIPT_NAME,
// REMOTE_ADDR, HTTPS, CONTENT_TYPE and CONTENT_LENGTH for a body, and an
// HTTP_* variable per header field. A header's variable is made only when
// its name is letters, digits and "-": a name with "_" would otherwise pose
// as another ("X_ZEDA_Sharing" as X-ZEDA-Sharing, whose HTTP_X_ZEDA_SHARING
// names the sharing link). Proxy (whose HTTP_PROXY libraries take for a
// proxy setting), Authorization and Proxy-Authorization (credentials), and
// Content-Type and Content-Length (their own variables) make none.
Environment BuildModuleEnvironment(const fw::RequestInput& request, const ServerIdentity& server);

// Replaces the whole process environment for its lifetime and puts the
// previous one back when destroyed.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const Environment& variables);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    char** m_previous;
    std::vector<std::string> m_entries;  // "NAME=value"
    std::vector<char*> m_block;          // environ while this object lives
};

}  // namespace srv
