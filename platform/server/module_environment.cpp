#include "module_environment.h"

#include <cstdlib>

extern char** environ;

namespace srv {
namespace {

bool IsPlainHeaderName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

bool MakesNoVariable(const std::string& name) {
    return name == "proxy" || name == "authorization" || name == "proxy-authorization" || name == "content-type" ||
           name == "content-length";
}

std::string VariableName(const std::string& header) {
    std::string name = "HTTP_";
    for (char c : header) {
        name.push_back(c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    return name;
}

void SetVariables(const Environment& variables) {
    clearenv();
    for (const auto& [name, value] : variables) {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

}  // namespace

Environment BuildModuleEnvironment(const fw::RequestInput& request, const ServerIdentity& server) {
    Environment env = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_SOFTWARE", "zeda-webapi"},
        {"SERVER_NAME", server.name},
        {"SERVER_PORT", server.port},
        {"SERVER_PROTOCOL", server.protocol},
        {"REQUEST_METHOD", request.httpMethod},
        {"SCRIPT_NAME", server.scriptName},
        {"QUERY_STRING", request.query},
        {"REMOTE_ADDR", request.remoteAddress},
    };
    if (request.secure) {
        env.emplace_back("HTTPS", "on");
    }
    if (!request.body.empty() || request.httpMethod == "POST") {
        env.emplace_back("CONTENT_LENGTH", std::to_string(request.body.size()));
        if (!request.contentType.empty()) {
            env.emplace_back("CONTENT_TYPE", request.contentType);
        }
    }
    for (const auto& [name, value] : request.headers) {
        if (IsPlainHeaderName(name) && !MakesNoVariable(name) && value.find('\0') == std::string::npos) {
            env.emplace_back(VariableName(name), value);
        }
    }
    return env;
}

ScopedEnvironment::ScopedEnvironment(const Environment& variables) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        m_saved.emplace_back(*entry);
    }
    SetVariables(variables);
}

ScopedEnvironment::~ScopedEnvironment() {
    Environment previous;
    for (const std::string& entry : m_saved) {
        size_t equals = entry.find('=');
        if (equals != std::string::npos && equals > 0) {
            previous.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        }
    }
    SetVariables(previous);
}

}  // namespace srv
