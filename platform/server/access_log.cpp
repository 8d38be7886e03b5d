#include "access_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/common/log_text.h"
#include "platform/common/server_counters.h"
#include "platform/framework/form_decoding.h"
#include "platform/server/field_codec.h"
#include "platform/server/http_exchange.h"

namespace srv {
namespace {

// Bounds of what one request's line carries of its texts (of the original
// bytes); together they keep a control message within its packet.
constexpr size_t kMaxMethod = 16;
constexpr size_t kMaxTarget = 1024;
constexpr size_t kMaxVersion = 16;
constexpr size_t kMaxHeader = 512;
constexpr char kMask[] = "***";
constexpr std::string_view kSharePagePrefix = "/s/";
constexpr std::string_view kSharePageAssets = "assets";  // the page's own files, no link's

bool IsSecretName(std::string_view encodedName) {
    std::string name;
    std::string reason;
    if (!fw::PercentDecode(encodedName, name, reason)) {
        name.assign(encodedName);
    }
    return name == "_sharing_id" || name == "password";
}

std::string MaskedQuery(std::string_view query) {
    std::string out;
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        std::string_view pair = query.substr(at, end - at);
        size_t equals = pair.find('=');
        if (equals != std::string_view::npos && IsSecretName(pair.substr(0, equals))) {
            out.append(pair.substr(0, equals + 1)).append(kMask);
        } else {
            out.append(pair);
        }
        if (end == query.size()) {
            break;
        }
        out.push_back('&');
        at = end + 1;
    }
    return out;
}

// The link id is the segment after /s/, wherever the path of url begins
// (a referer carries a scheme and a host first).
std::string MaskedPath(std::string_view path) {
    size_t start = path.find("://");
    start = start == std::string_view::npos ? 0 : path.find('/', start + 3);
    if (start == std::string_view::npos || path.substr(start, kSharePagePrefix.size()) != kSharePagePrefix) {
        return std::string(path);
    }
    size_t idStart = start + kSharePagePrefix.size();
    size_t idEnd = path.find('/', idStart);
    if (idEnd == std::string_view::npos) {
        idEnd = path.size();
    }
    if (idEnd == idStart || path.substr(idStart, idEnd - idStart) == kSharePageAssets) {
        return std::string(path);
    }
    return std::string(path.substr(0, idStart)) + kMask + std::string(path.substr(idEnd));
}

std::string Cut(std::string_view text, size_t bytes) {
    return std::string(text.substr(0, bytes));
}

std::string HeaderOf(const ReceivedRequest& request, const char* name) {
    auto found = request.input.headers.find(name);
    return found == request.input.headers.end() ? std::string() : found->second;
}

// "[24/Dec/2026:02:46:12 +0000]": the combined format's time, in UTC.
std::string AccessTime() {
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof(text), "[%02d/%s/%04d:%02d:%02d:%02d +0000]", parts.tm_mday, kMonths[parts.tm_mon],
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// A field of outside origin, as the format quotes it: '"' and '\\' are
// escaped with the control bytes; spaces kept where keepSpaces.
std::string Quoted(std::string_view text, bool keepSpaces) {
    if (text.empty()) {
        return "\"-\"";
    }
    common::LogTextOptions options;
    options.maxBytes = common::kLogTextMaxBytes;
    options.escapeSpaces = !keepSpaces;
    options.escapeQuotes = true;
    return "\"" + common::LogText(text, options) + "\"";
}

std::string RequestLine(const AccessRequest& request) {
    if (request.method.empty()) {
        return "\"-\"";
    }
    common::LogTextOptions options;
    options.escapeSpaces = true;
    options.escapeQuotes = true;
    return "\"" + common::LogText(request.method, options) + " " + common::LogText(request.target, options) + " " +
           common::LogText(request.version, options) + "\"";
}

}  // namespace

std::string MaskedUrl(std::string_view url) {
    size_t question = url.find('?');
    if (question == std::string_view::npos) {
        return MaskedPath(url);
    }
    return MaskedPath(url.substr(0, question)) + "?" + MaskedQuery(url.substr(question + 1));
}

AccessRequest AccessRequestOf(const ReceivedRequest& request) {
    AccessRequest out;
    out.method = Cut(request.input.httpMethod, kMaxMethod);
    std::string target = request.path;
    if (!request.input.query.empty()) {
        target += "?" + request.input.query;
    }
    out.target = Cut(MaskedUrl(target), kMaxTarget);
    out.version = Cut(request.version, kMaxVersion);
    out.referer = Cut(MaskedUrl(HeaderOf(request, "referer")), kMaxHeader);
    out.userAgent = Cut(HeaderOf(request, "user-agent"), kMaxHeader);
    return out;
}

std::string PackAccessRequest(const AccessRequest& request) {
    std::string out;
    PutField(out, Cut(request.method, kMaxMethod));
    PutField(out, Cut(request.target, kMaxTarget));
    PutField(out, Cut(request.version, kMaxVersion));
    PutField(out, Cut(request.referer, kMaxHeader));
    PutField(out, Cut(request.userAgent, kMaxHeader));
    return out;
}

AccessRequest UnpackAccessRequest(std::string_view packed) {
    FieldReader fields(packed);
    auto method = fields.Text();
    auto target = fields.Text();
    auto version = fields.Text();
    auto referer = fields.Text();
    auto userAgent = fields.Text();
    if (!method || !target || !version || !referer || !userAgent || !fields.AtEnd()) {
        return AccessRequest();
    }
    return AccessRequest{std::move(*method), std::move(*target), std::move(*version), std::move(*referer),
                         std::move(*userAgent)};
}

std::string AccessLine(const AccessEntry& entry) {
    common::LogTextOptions field;
    field.maxBytes = 64;
    field.escapeSpaces = true;
    field.escapeQuotes = true;
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.3f", entry.milliseconds);
    return (entry.client.empty() ? "-" : common::LogText(entry.client, field)) + " - - " + AccessTime() + " " +
           RequestLine(entry.request) + " " + (entry.status == 0 ? "-" : std::to_string(entry.status)) + " " +
           (entry.bytes == 0 ? "-" : std::to_string(entry.bytes)) + " " + Quoted(entry.request.referer, false) +
           " " + Quoted(entry.request.userAgent, true) + " " + duration + "\n";
}

void AccessLogBuffer::Add(const AccessEntry& entry) {
    std::string line = AccessLine(entry);
    if (m_lines.size() + line.size() > kFlushBytes) {
        Flush();
    }
    m_lines += line;
    if (m_lines.size() >= kFlushBytes) {
        Flush();
    }
}

void AccessLogBuffer::Flush() {
    if (!m_lines.empty()) {
        WriteAll(m_fd, m_lines);
        m_lines.clear();
    }
}

void CountAccess(const AccessEntry& entry) {
    common::CountRequest(entry.api, entry.status, static_cast<uint64_t>(entry.milliseconds * 1000.0));
}

}  // namespace srv
