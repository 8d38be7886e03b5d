#include "host_reply.h"

#include <json/writer.h>
#include <strings.h>

#include <memory>
#include <sstream>

namespace fw {
namespace {

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The opaque part of an entity tag, without the weak prefix "W/".
std::string_view OpaqueTag(std::string_view tag) {
    tag = Trim(tag);
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') {
        tag.remove_prefix(2);
    }
    return tag;
}

bool EntityTagListMatches(std::string_view list, std::string_view etag) {
    std::string_view wanted = OpaqueTag(etag);
    if (wanted.size() < 2 || wanted.front() != '"' || wanted.back() != '"') {
        return false;
    }
    if (Trim(list) == "*") {
        return true;
    }
    // Entity tags may not hold commas, so the list splits at every comma.
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (OpaqueTag(list.substr(start, end - start)) == wanted) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

int HttpStatusForCode(int code) {
    switch (code) {
        case 0:
            return 200;
        case kCodeUnknownError:
            return 500;
        case 407:
            return 403;
        default:
            return 400;
    }
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

Reply EnvelopeReply(int code, const Json::Value& data) {
    Json::Value envelope(Json::objectValue);
    if (code == 0) {
        envelope["success"] = true;
        envelope["data"] = data;
    } else {
        envelope["success"] = false;
        Json::Value& error = envelope["error"];
        error["code"] = code;
        if (!data.isNull()) {
            error["errors"] = data;
        }
    }
    Reply reply;
    reply.status = HttpStatusForCode(code);
    reply.reason = ReasonPhrase(reply.status);
    reply.headers = {
        {"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    reply.body = CompactJson(envelope);
    return reply;
}

Reply StatusReply(int status) {
    Reply reply;
    reply.status = status;
    reply.reason = ReasonPhrase(status);
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"}};
    reply.body = std::to_string(status) + " " + reply.reason + "\n";
    return reply;
}

const std::string* FindHeader(const HeaderList& headers, const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return &value;
        }
    }
    return nullptr;
}

bool ApplyIfNoneMatch(Reply& reply, const std::string& ifNoneMatch) {
    // A 206 or 416 answered a Range, which a matching If-None-Match comes
    // before: the client holds the whole of this representation already.
    const bool answersGet = reply.status == 200 || reply.status == 206 || reply.status == 416;
    const std::string* etag = FindHeader(reply.headers, "ETag");
    if (!answersGet || etag == nullptr || !EntityTagListMatches(ifNoneMatch, *etag)) {
        return false;
    }
    static const char* const kKept[] = {"ETag", "Cache-Control", "Expires", "Vary", "Content-Location",
                                        "Last-Modified"};
    HeaderList kept;
    for (const auto& header : reply.headers) {
        for (const char* name : kKept) {
            if (strcasecmp(header.first.c_str(), name) == 0) {
                kept.push_back(header);
            }
        }
    }
    reply.status = 304;
    reply.reason = ReasonPhrase(304);
    reply.headers = std::move(kept);
    reply.body.clear();
    reply.moduleBytes.clear();
    reply.bodyFile.reset();
    return true;
}

}  // namespace fw
