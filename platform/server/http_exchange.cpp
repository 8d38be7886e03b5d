#include "http_exchange.h"

#include <poll.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "platform/common/full_io.h"
#include "platform/common/header_text.h"
#include "platform/common/http_date.h"

namespace srv {
namespace {

namespace http = boost::beast::http;

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

fw::Reply RefusalFor(const boost::system::error_code& error) {
    if (error == http::error::header_limit) {
        return fw::StatusReply(431);
    }
    if (error == http::error::body_limit) {
        return fw::StatusReply(413);
    }
    return fw::StatusReply(400);
}

// The header's fields as the header carried them, taken once it is whole:
// fields after a chunked body (its trailer) are not the header's (RFC 9110,
// 6.5.1), and the parser files them among the header's.
std::map<std::string, std::string> HeaderFieldsOf(const http::request<http::string_body>& message) {
    std::map<std::string, std::string> headers;
    for (const auto& field : message) {
        std::string name = Lower(std::string(field.name_string()));
        std::string value(field.value());
        auto [slot, inserted] = headers.emplace(name, value);
        if (!inserted) {
            slot->second += (name == "cookie" ? "; " : ", ") + value;
        }
    }
    return headers;
}

size_t FieldBytes(const http::request<http::string_body>& message) {
    size_t bytes = 0;
    for (const auto& field : message) {
        bytes += field.name_string().size() + field.value().size() + 4;
    }
    return bytes;
}

void TakeRequest(const http::request<http::string_body>& message, std::map<std::string, std::string> headers,
                 ReceivedRequest& request) {
    std::string target(message.target());
    size_t question = target.find('?');
    request.path = target.substr(0, question);
    request.input.query = question == std::string::npos ? std::string() : target.substr(question + 1);
    request.input.httpMethod = std::string(message.method_string());
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.input.headers = std::move(headers);
    if (auto type = request.input.headers.find("content-type"); type != request.input.headers.end()) {
        request.input.contentType = type->second;
    }
    request.input.body = message.body();
}

// HTTP/1.1 needs exactly one Host field, and no request may carry two
// (RFC 9112, 3.2): two could name different hosts to the proxy and to us.
bool HasOneHost(const http::request<http::string_body>& message) {
    const size_t hosts = message.count(http::field::host);
    return hosts == 1 || (hosts == 0 && message.version() == 10);
}

// An HTTP/1.0 client is sent no 1xx reply (RFC 9110, 10.1.1).
bool IsExpectContinue(const http::request<http::string_body>& message) {
    auto expect = message.find(http::field::expect);
    return message.version() >= 11 && expect != message.end() && Lower(std::string(expect->value())) == "100-continue";
}

// The request's transfer codings, of all its Transfer-Encoding fields in
// order, lower-case; empty list elements dropped.
std::vector<std::string> TransferCodings(const http::request<http::string_body>& message) {
    std::vector<std::string> codings;
    for (auto [field, end] = message.equal_range(http::field::transfer_encoding); field != end; ++field) {
        std::string_view rest(field->value().data(), field->value().size());
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view element = common::TrimmedOws(rest.substr(0, comma));
            if (!element.empty()) {
                codings.push_back(Lower(std::string(element)));
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return codings;
}

// The one transfer coding a request may have is chunked, once and last: a
// body whose last coding is another has no length that can be known, and
// is refused as the framing it is (RFC 9112, 6.3); another coding before
// the final chunked is one this server does not decode (501). HTTP/1.0 has
// no transfer codings: its framing is faulty (RFC 9112, 6.1).
int TransferCodingRefusal(const http::request<http::string_body>& message) {
    if (message.count(http::field::transfer_encoding) == 0) {
        return 0;
    }
    const std::vector<std::string> codings = TransferCodings(message);
    if (message.version() < 11 || codings.empty() || codings.back() != "chunked" ||
        std::count(codings.begin(), codings.end(), "chunked") > 1) {
        return 400;
    }
    return codings.size() == 1 ? 0 : 501;
}

// Where the header ends: after the first empty line (a bare LF is left for
// the parser to refuse), or npos while it has not come.
size_t HeaderEnd(const std::string& received, size_t from) {
    size_t crlf = received.find("\n\r\n", from);
    size_t lf = received.find("\n\n", from);
    size_t end = std::string::npos;
    if (crlf != std::string::npos) {
        end = crlf + 3;
    }
    if (lf != std::string::npos && lf + 2 < end) {
        end = lf + 2;
    }
    return end;
}

// Beyond a chunked body's extensions or trailer, the bytes of the lines
// that carry them: a chunk's size, its CRLFs, the last chunk's "0".
constexpr size_t kFramingRoom = 64;

}  // namespace

struct RequestReader::Parser {
    http::request_parser<http::string_body> parser;
    // The parser holds it by reference: it lives as long.
    std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)> chunkHeader;
};

RequestReader::RequestReader(const RequestLimits& limits) : m_parser(std::make_unique<Parser>()), m_limits(limits) {
    m_parser->parser.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));
    m_parser->parser.eager(true);
    // A chunked body's extensions are read and dropped, and what follows
    // its last chunk is read as fields: each within the header's limit.
    m_parser->chunkHeader = [this](std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& error) {
        m_extensionBytes += extensions.size();
        if (m_extensionBytes > static_cast<uint64_t>(m_limits.maxHeaderBytes)) {
            error = http::error::bad_chunk_extension;
        }
        if (size == 0) {
            m_inTrailer = true;
        }
    };
    m_parser->parser.on_chunk_header(m_parser->chunkHeader);
}

RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::Refuse(int status) {
    m_refusal = fw::StatusReply(status);
    return State::Refused;
}

RequestReader::State RequestReader::Feed(const char* data, size_t size) {
    m_started = m_started || size > 0;
    m_received.append(data, size);
    return Advance();
}

// The request line and the header's fields each within their limit, counted
// here whatever the segments they came in: the parser is given the header
// only once it is whole.
RequestReader::State RequestReader::AwaitHeader() {
    if (m_lineBytes == 0) {
        size_t lineEnd = m_received.find('\n');
        size_t lineLength = lineEnd == std::string::npos ? m_received.size() : lineEnd;
        if (static_cast<int64_t>(lineLength) > m_limits.maxRequestLineBytes) {
            return Refuse(414);
        }
        if (lineEnd == std::string::npos) {
            return State::NeedMore;
        }
        m_lineBytes = lineEnd + 1;
        m_searchedTo = lineEnd;
    }
    size_t end = HeaderEnd(m_received, m_searchedTo);
    const size_t fieldsLimit = static_cast<size_t>(m_limits.maxHeaderBytes);
    if ((end == std::string::npos ? m_received.size() : end) - m_lineBytes > fieldsLimit + 2) {
        return Refuse(431);
    }
    if (end == std::string::npos) {
        m_searchedTo = std::max(m_searchedTo, m_received.size() - std::min<size_t>(m_received.size(), 2));
        return State::NeedMore;
    }
    // The parser's own bound (8 KB unless told) at what was counted here.
    m_parser->parser.header_limit(static_cast<std::uint32_t>(end + 1));
    m_headerLength = end;
    return State::Complete;
}

RequestReader::State RequestReader::Advance() {
    http::request_parser<http::string_body>& parser = m_parser->parser;
    if (m_headerLength == 0) {
        if (State state = AwaitHeader(); state != State::Complete) {
            return state;
        }
    }
    for (;;) {
        if (m_received.empty()) {
            return State::NeedMore;
        }
        // The header goes alone, so that its fields are told from any that
        // follow a chunked body.
        const size_t offered = m_headerChecked ? m_received.size() : std::min(m_headerLength, m_received.size());
        boost::system::error_code error;
        size_t used = parser.put(boost::asio::buffer(m_received.data(), offered), error);
        if (error && error != http::error::need_more) {
            m_refusal = RefusalFor(error);
            return State::Refused;
        }
        // What the parser took is not kept: a body's bytes are in the
        // message, and nothing else is needed again.
        m_received.erase(0, used);
        if (!m_headerChecked) {
            if (!parser.is_header_done()) {
                // What ends a header here (a bare LF) the parser does not take.
                return Refuse(400);
            }
            m_headerChecked = true;
            m_headerFields = HeaderFieldsOf(parser.get());
            m_headerFieldBytes = FieldBytes(parser.get());
            if (!HasOneHost(parser.get())) {
                return Refuse(400);
            }
            if (int status = TransferCodingRefusal(parser.get()); status != 0) {
                return Refuse(status);
            }
        }
        // The fields after a chunked body's last chunk count as a header's.
        if (m_inTrailer && TrailerBytes() > static_cast<size_t>(m_limits.maxHeaderBytes)) {
            return Refuse(400);
        }
        if (parser.is_done()) {
            return State::Complete;
        }
        // Unparsed bytes wait only for a line of the chunked framing: its
        // extensions and trailer are counted exactly above, this bounds the
        // memory they take meanwhile (with room for the framing around them).
        if (offered - used > static_cast<size_t>(m_limits.maxHeaderBytes) + kFramingRoom) {
            return Refuse(400);
        }
        if (parser.is_header_done() && !m_continueAsked && IsExpectContinue(parser.get())) {
            m_continueAsked = true;
            m_continuePending = true;
        }
        if (used == 0) {
            return State::NeedMore;
        }
    }
}

// The fields the parser added after the header's: a chunked body's trailer.
size_t RequestReader::TrailerBytes() const {
    return FieldBytes(m_parser->parser.get()) - m_headerFieldBytes;
}

bool RequestReader::TakeContinue() {
    bool pending = m_continuePending;
    m_continuePending = false;
    return pending;
}

bool RequestReader::HeaderDone() const {
    return m_parser->parser.is_header_done();
}

void RequestReader::Take(ReceivedRequest& request) {
    TakeRequest(m_parser->parser.get(), std::move(m_headerFields), request);
    request.keepAlive = m_parser->parser.keep_alive();
}

std::string RequestReader::TakeRest() {
    return std::move(m_received);
}

std::string SerializeHttpHeader(const fw::Reply& reply, uint64_t bodyLength, bool keepAlive) {
    bool bodiless = reply.status == 304 || reply.status == 204;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    out += "Date: " + common::HttpDate(std::time(nullptr)) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (!bodiless) {
        out += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    }
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

std::string SerializeHttpReply(const fw::Reply& reply, bool head, bool keepAlive) {
    std::string out = SerializeHttpHeader(reply, reply.body.size(), keepAlive);
    if (!head && reply.status != 304 && reply.status != 204) {
        out += reply.body;
    }
    return out;
}

std::string SerializeCgiReply(const fw::Reply& reply, bool head) {
    if (!reply.moduleBytes.empty() && !head) {
        return reply.moduleBytes;
    }
    bool bodiless = reply.status == 304 || reply.status == 204;
    std::string out = "Status: " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (!bodiless) {
        const uint64_t length = reply.bodyFile ? reply.bodyFile->length : reply.body.size();
        out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    out += "\r\n";
    if (!head && !bodiless) {
        out += reply.body;
    }
    return out;
}

bool WriteAll(int fd, const std::string& data, int timeoutMs) {
    return common::WriteAllWaiting(fd, data, timeoutMs);
}

}  // namespace srv
