#include "http_exchange.h"

#include <poll.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <ctime>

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

std::string HttpDate() {
    char text[64];
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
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

void TakeRequest(const http::request<http::string_body>& message, ReceivedRequest& request) {
    std::string target(message.target());
    size_t question = target.find('?');
    request.path = target.substr(0, question);
    request.input.query = question == std::string::npos ? std::string() : target.substr(question + 1);
    request.input.httpMethod = std::string(message.method_string());
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message) {
        std::string name = Lower(std::string(field.name_string()));
        std::string value(field.value());
        auto [slot, inserted] = request.input.headers.emplace(name, value);
        if (!inserted) {
            slot->second += (name == "cookie" ? "; " : ", ") + value;
        }
    }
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

bool IsExpectContinue(const http::request<http::string_body>& message) {
    auto expect = message.find(http::field::expect);
    return expect != message.end() && Lower(std::string(expect->value())) == "100-continue";
}

}  // namespace

struct RequestReader::Parser {
    http::request_parser<http::string_body> parser;
};

RequestReader::RequestReader(const RequestLimits& limits) : m_parser(std::make_unique<Parser>()), m_limits(limits) {
    m_parser->parser.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));
    m_parser->parser.eager(true);
}

RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::Refuse(int status) {
    m_refusal = fw::StatusReply(status);
    return State::Refused;
}

RequestReader::State RequestReader::Feed(const char* data, size_t size) {
    m_received.append(data, size);
    return Advance();
}

RequestReader::State RequestReader::Advance() {
    http::request_parser<http::string_body>& parser = m_parser->parser;
    for (;;) {
        if (!m_lineSeen) {
            // Beast limits the header as a whole; the request line has a
            // limit of its own, and the fields theirs after it.
            size_t lineEnd = m_received.find('\n');
            size_t lineLength = lineEnd == std::string::npos ? m_received.size() : lineEnd;
            if (static_cast<int64_t>(lineLength) > m_limits.maxRequestLineBytes) {
                return Refuse(414);
            }
            if (lineEnd == std::string::npos) {
                return State::NeedMore;
            }
            m_lineSeen = true;
            parser.header_limit(static_cast<std::uint32_t>(lineEnd + 1 + m_limits.maxHeaderBytes));
        }
        if (m_parsed == m_received.size()) {
            return State::NeedMore;
        }
        boost::system::error_code error;
        size_t used = parser.put(boost::asio::buffer(m_received.data() + m_parsed, m_received.size() - m_parsed), error);
        if (error && error != http::error::need_more) {
            m_refusal = RefusalFor(error);
            return State::Refused;
        }
        m_parsed += used;
        if (parser.is_header_done() && !m_hostChecked) {
            m_hostChecked = true;
            if (!HasOneHost(parser.get())) {
                return Refuse(400);
            }
        }
        if (parser.is_done()) {
            return State::Complete;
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

bool RequestReader::TakeContinue() {
    bool pending = m_continuePending;
    m_continuePending = false;
    return pending;
}

bool RequestReader::HeaderDone() const {
    return m_parser->parser.is_header_done();
}

void RequestReader::Take(ReceivedRequest& request) {
    TakeRequest(m_parser->parser.get(), request);
    request.keepAlive = m_parser->parser.keep_alive();
}

std::string RequestReader::TakeRest() {
    return m_received.substr(m_parsed);
}

std::string SerializeHttpHeader(const fw::Reply& reply, uint64_t bodyLength, bool keepAlive) {
    bool bodiless = reply.status == 304 || reply.status == 204;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    out += "Date: " + HttpDate() + "\r\n";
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
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "\r\n";
    if (!head && !bodiless) {
        out += reply.body;
    }
    return out;
}

bool WriteAll(int fd, const std::string& data, int timeoutMs) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            pollfd wait{fd, POLLOUT, 0};
            if (poll(&wait, 1, timeoutMs) <= 0) {
                return false;
            }
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace srv
