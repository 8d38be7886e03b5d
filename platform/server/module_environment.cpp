#include "module_environment.h"

#include <algorithm>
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

// The block is this object's own and environ points at it: no copy of the
// server's environment and no setenv, whose every call walks the whole
// environment. A module's own setenv makes the C library a copy of its own,
// which the next request never sees either.
ScopedEnvironment::ScopedEnvironment(const Environment& variables) : m_previous(environ) {
    m_entries.reserve(variables.size());
    for (const auto& [name, value] : variables) {
        std::string entry = name + '=' + value;
        // As setenv would: a name given twice keeps its last value.
        auto same = std::find_if(m_entries.begin(), m_entries.end(), [&](const std::string& kept) {
            return kept.size() > name.size() && kept.compare(0, name.size(), name) == 0 && kept[name.size()] == '=';
        });
        if (same != m_entries.end()) {
            *same = std::move(entry);
        } else {
            m_entries.push_back(std::move(entry));
        }
    }
    m_block.reserve(m_entries.size() + 1);
    for (std::string& entry : m_entries) {
        m_block.push_back(entry.data());
    }
    m_block.push_back(nullptr);
    environ = m_block.data();
}

ScopedEnvironment::~ScopedEnvironment() {
    environ = m_previous;
}

}  // namespace srv
