// The access log: one line per request in the combined format, with the
// request's duration in milliseconds as one more field:
//   client - - [24/Dec/2026:02:46:12 +0000] "GET /webapi?... HTTP/1.1" 200 5356 "referer" "agent" 29.812
// Secrets a visitor sends in a URL (a link id, a password) never reach the
// file: the values of _sharing_id and password in the query, and the link
// id of a share page path (/s/ID, not /s/assets/), are written as "***", in the request
// line and in the referer alike. Every text from outside goes through
// common::LogText. A line is written whole in one write, so that the
// processes sharing the file (the supervisor and the fronts) never
// interleave within a line.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

namespace srv {

struct ReceivedRequest;

// What the log says of the request itself, taken where it was read; texts
// already masked and cut to bounded lengths.
struct AccessRequest {
    std::string method;   // empty: no request line was read whole
    std::string target;   // path and query
    std::string version;  // "HTTP/1.1"
    std::string referer;
    std::string userAgent;
};

struct AccessEntry {
    std::string client;
    std::string api;  // empty: none named
    AccessRequest request;
    int status = 0;   // 0: no reply was sent
    uint64_t bytes = 0;
    double milliseconds = 0;
};

AccessRequest AccessRequestOf(const ReceivedRequest& request);

// A URL (a target or a referer) with the secrets above masked.
std::string MaskedUrl(std::string_view url);

// An AccessRequest as one field of a control message, and back (an empty
// request for text that is not one).
std::string PackAccessRequest(const AccessRequest& request);
AccessRequest UnpackAccessRequest(std::string_view packed);

std::string AccessLine(const AccessEntry& entry);

// A front's lines on their way to the access log: written together once
// they fill kFlushBytes, else by the front's next tick (a tenth of a second),
// and when it ends, so that a busy front makes one write for many requests.
// Each write holds whole lines and no more than a pipe takes whole (a line
// longer than that goes alone): the fronts share the log, and a pipe may
// interleave a longer write with another front's.
class AccessLogBuffer {
public:
    static constexpr size_t kFlushBytes = PIPE_BUF;

    explicit AccessLogBuffer(int fd) : m_fd(fd) {}
    ~AccessLogBuffer() { Flush(); }
    AccessLogBuffer(const AccessLogBuffer&) = delete;
    AccessLogBuffer& operator=(const AccessLogBuffer&) = delete;

    void Add(const AccessEntry& entry);
    void Flush();

private:
    int m_fd;
    std::string m_lines;
};

// The request in the server's counters (common::CountRequest).
void CountAccess(const AccessEntry& entry);

}  // namespace srv
