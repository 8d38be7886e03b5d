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

bool IsExpectContinue(const http::request<http::string_body>& message) {
    auto expect = message.find(http::field::expect);
    return expect != message.end() && Lower(std::string(expect->value())) == "100-continue";
}

}  // namespace

ReadOutcome ReadHttpRequest(int fd, const RequestLimits& limits, ReceivedRequest& request, fw::Reply& refusal) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));
    parser.eager(true);
    std::string pending;
    bool lineSeen = false;
    bool receivedAny = false;
    bool continueSent = false;
    char chunk[16384];
    while (!parser.is_done()) {
        if (!lineSeen) {
            // Beast limits the header as a whole; the request line has a
            // limit of its own, and the fields theirs after it.
            size_t lineEnd = pending.find('\n');
            size_t lineLength = lineEnd == std::string::npos ? pending.size() : lineEnd;
            if (static_cast<int64_t>(lineLength) > limits.maxRequestLineBytes) {
                refusal = fw::StatusReply(414);
                return ReadOutcome::Refused;
            }
            if (lineEnd != std::string::npos) {
                lineSeen = true;
                parser.header_limit(static_cast<std::uint32_t>(lineEnd + 1 + limits.maxHeaderBytes));
            }
        }
        size_t used = 0;
        if (lineSeen && !pending.empty()) {
            boost::system::error_code error;
            used = parser.put(boost::asio::buffer(pending), error);
            if (error && error != http::error::need_more) {
                refusal = RefusalFor(error);
                return ReadOutcome::Refused;
            }
            pending.erase(0, used);
            if (parser.is_done()) {
                break;
            }
            if (parser.is_header_done() && !continueSent && IsExpectContinue(parser.get())) {
                continueSent = true;
                if (!WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
                    return ReadOutcome::Gone;
                }
            }
            if (used > 0 && !pending.empty()) {
                continue;  // the parser may take more of what is already here
            }
        }
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 && receivedAny) {
            refusal = fw::StatusReply(400);  // the client stopped in the middle of its request
            return ReadOutcome::Refused;
        }
        if (got <= 0) {
            return ReadOutcome::Gone;
        }
        receivedAny = true;
        pending.append(chunk, static_cast<size_t>(got));
    }
    TakeRequest(parser.get(), request);
    return ReadOutcome::Complete;
}

std::string SerializeHttpReply(const fw::Reply& reply, bool head) {
    bool bodiless = reply.status == 304 || reply.status == 204;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    out += "Date: " + HttpDate() + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (!bodiless) {
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!head && !bodiless) {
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

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            pollfd wait{fd, POLLOUT, 0};
            if (poll(&wait, 1, 1000) <= 0) {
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
