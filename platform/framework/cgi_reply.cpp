#include "cgi_reply.h"

#include <strings.h>

#include <string_view>

namespace fw {
namespace {

bool IsTokenChar(unsigned char c) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsValueClean(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool IsHopByHop(const std::string& name) {
    static const char* const kNames[] = {"Connection", "Keep-Alive", "Transfer-Encoding", "TE",
                                         "Trailer",    "Upgrade",    "Proxy-Connection"};
    for (const char* hop : kNames) {
        if (strcasecmp(name.c_str(), hop) == 0) {
            return true;
        }
    }
    return false;
}

bool ParseStatus(std::string_view value, Reply& reply) {
    if (value.size() < 3 || (value.size() > 3 && value[3] != ' ')) {
        return false;
    }
    int status = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (value[i] < '0' || value[i] > '9') {
            return false;
        }
        status = status * 10 + (value[i] - '0');
    }
    if (status < 200 || status > 599) {
        return false;
    }
    reply.status = status;
    std::string_view reason = value.size() > 4 ? value.substr(4) : std::string_view();
    reply.reason = reason.empty() ? ReasonPhrase(status) : std::string(reason);
    return true;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The header block at the start of bytes into reply (status, reason,
// headers), its length in headerBytes and a Content-Length's text, if any,
// in contentLength.
bool ParseHeaderBlock(std::string_view bytes, Reply& reply, size_t& headerBytes,
                      std::optional<std::string>& contentLength, std::string& error) {
    reply = Reply();
    std::string_view rest(bytes);
    bool haveStatus = false;
    bool haveType = false;
    bool haveLocation = false;
    size_t consumed = 0;
    HeaderList headers;
    for (;;) {
        size_t newline = rest.find('\n');
        if (newline == std::string_view::npos || consumed + newline > kMaxCgiHeaderBytes) {
            error = "the module's reply has no complete header block";
            return false;
        }
        std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
        consumed += newline + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;
        }
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
        bool nameOk = !name.empty();
        for (unsigned char c : name) {
            nameOk = nameOk && IsTokenChar(c);
        }
        std::string_view value = nameOk ? TrimBlanks(line.substr(colon + 1)) : std::string_view();
        if (!nameOk || !IsValueClean(value)) {
            error = "the module's reply has a malformed header line";
            return false;
        }
        std::string key(name);
        if (strcasecmp(key.c_str(), "Status") == 0) {
            if (haveStatus || !ParseStatus(value, reply)) {
                error = "the module's reply has a malformed or repeated Status";
                return false;
            }
            haveStatus = true;
            continue;
        }
        if (strcasecmp(key.c_str(), "Content-Length") == 0) {
            contentLength = std::string(value);
            continue;
        }
        haveType = haveType || strcasecmp(key.c_str(), "Content-Type") == 0;
        haveLocation = haveLocation || strcasecmp(key.c_str(), "Location") == 0;
        if (!IsHopByHop(key)) {
            headers.emplace_back(std::move(key), std::string(value));
        }
    }
    if (!haveStatus && !haveType && !haveLocation) {
        error = "the module's reply has neither Status, Content-Type nor Location";
        return false;
    }
    if (!haveStatus) {
        reply.status = haveLocation ? 302 : 200;
        reply.reason = ReasonPhrase(reply.status);
    }
    reply.headers = std::move(headers);
    headerBytes = consumed;
    return true;
}

bool LengthMatches(const std::optional<std::string>& contentLength, uint64_t bodySize, std::string& error) {
    if (contentLength && *contentLength != std::to_string(bodySize)) {
        error = "the module's reply says Content-Length " + *contentLength + " but has " + std::to_string(bodySize) +
                " bytes";
        return false;
    }
    return true;
}

}  // namespace

bool ParseCgiReply(const std::string& bytes, Reply& reply, std::string& error, std::optional<uint64_t> bodyInFile) {
    size_t headerBytes = 0;
    std::optional<std::string> contentLength;
    if (!ParseHeaderBlock(bytes, reply, headerBytes, contentLength, error)) {
        return false;
    }
    const std::string_view rest = std::string_view(bytes).substr(headerBytes);
    if (bodyInFile && !rest.empty()) {
        error = "the module's reply has a body both written and in a file";
        return false;
    }
    if (!LengthMatches(contentLength, bodyInFile ? *bodyInFile : rest.size(), error)) {
        return false;
    }
    reply.body = std::string(rest);
    reply.moduleBytes = bytes;
    return true;
}

bool ParseCgiReplyHead(std::string_view start, uint64_t size, Reply& reply, uint64_t& bodyOffset,
                       std::string& error) {
    size_t headerBytes = 0;
    std::optional<std::string> contentLength;
    if (!ParseHeaderBlock(start, reply, headerBytes, contentLength, error) ||
        !LengthMatches(contentLength, size - headerBytes, error)) {
        return false;
    }
    reply.moduleBytes = std::string(start.substr(0, headerBytes));
    bodyOffset = headerBytes;
    return true;
}

}  // namespace fw
