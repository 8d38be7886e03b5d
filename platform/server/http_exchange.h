// One HTTP/1.1 exchange on a connected socket: the request read with
// Boost.Beast's parser under the size limits, the reply written back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
    // HTTP/1.1 without "Connection: close", or HTTP/1.0 with
    // "Connection: keep-alive": the client may send another request.
    bool keepAlive = false;
};

// One request taken from its bytes as they arrive, with Boost.Beast's
// parser. The request line is limited separately from the header fields
// (414), the header fields together (431, however they were split) and the
// body (413, refused from Content-Length before any of it is read); a
// chunked body's extensions and trailer each within the header's limit,
// the trailer read and dropped. A transfer coding other than a single final
// chunked is 400 (501 for one before it); anything else malformed is 400.
// Bytes the parser took are not kept.
class RequestReader {
public:
    explicit RequestReader(const RequestLimits& limits);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    enum class State { NeedMore, Complete, Refused };
    State Feed(const char* data, size_t size);
    // True once, as soon as the header asked for "100 Continue" and the body
    // is still to come.
    bool TakeContinue();
    // True once the header fields are all in (the body may still come).
    bool HeaderDone() const;
    // True once any byte of a request was fed.
    bool Started() const { return m_started; }
    // After Refused: the reply to send.
    const fw::Reply& Refusal() const { return m_refusal; }
    // After Complete: the request.
    void Take(ReceivedRequest& request);
    // After Complete: the bytes fed after the request (the client's next
    // request, sent before this one's reply).
    std::string TakeRest();

private:
    State AwaitHeader();
    State Advance();
    size_t TrailerBytes() const;
    State Refuse(int status);

    struct Parser;
    std::unique_ptr<Parser> m_parser;
    RequestLimits m_limits;
    std::string m_received;   // what the parser has not taken yet
    bool m_started = false;
    size_t m_lineBytes = 0;   // the request line's, with its end; 0 until it is in
    size_t m_searchedTo = 0;  // of m_received, for the header's end
    size_t m_headerLength = 0;  // the request line's and the fields', once whole; 0 until then
    bool m_headerChecked = false;
    std::map<std::string, std::string> m_headerFields;  // once the header is whole
    size_t m_headerFieldBytes = 0;
    uint64_t m_extensionBytes = 0;
    bool m_inTrailer = false;
    bool m_continueAsked = false;
    bool m_continuePending = false;
    fw::Reply m_refusal;
};

// The reply as HTTP/1.1 with Date, Content-Length and Connection
// (keep-alive or close); without its body for HEAD and for 304.
std::string SerializeHttpReply(const fw::Reply& reply, bool head, bool keepAlive = false);
// The status line and header fields alone, for a body of bodyLength bytes
// sent after them (none for 304 and 204).
std::string SerializeHttpHeader(const fw::Reply& reply, uint64_t bodyLength, bool keepAlive);

// The reply as a CGI response: the module's own bytes as it wrote them when
// it wrote the reply, else a Status line, the headers and Content-Length.
// A body in a file (Reply::bodyFile) is not in it: it follows from the file.
std::string SerializeCgiReply(const fw::Reply& reply, bool head);

// Writes all of data, waiting up to timeoutMs at a time for a socket that
// does not take more; false when the peer went away or took nothing as long.
bool WriteAll(int fd, const std::string& data, int timeoutMs = 1000);

}  // namespace srv
