#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace zt {
namespace {

namespace http = boost::beast::http;

// Closes the descriptor on every return path of ExchangeFrom, early errors included.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

HttpReply ReadReply(int fd, bool head) {
    HttpReply reply;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error before the first byte is reported as such. After some bytes, a reset or timeout
        // counts as the end of input, and the parser decides whether a whole reply arrived.
        if (n < 0 && reply.raw.empty()) {
            reply.error = std::string("recv: ") + std::strerror(errno);
            return reply;
        }
        if (n <= 0) {
            break;
        }
        reply.raw.append(buffer, static_cast<size_t>(n));
    }
    http::response_parser<http::string_body> parser;
    // These settings must precede the first put. The limit is 1 GiB in place of Beast's smaller
    // default; skip completes a HEAD reply at its header even if that names a Content-Length;
    // eager lets one put go on into the body.
    parser.body_limit(1u << 30);
    parser.skip(head);
    parser.eager(true);
    boost::system::error_code error;
    parser.put(boost::asio::buffer(reply.raw), error);
    // A body with neither Content-Length nor chunked coding ends at the close, which the parser
    // must be told of. With Content-Length: 10 and 4 bytes received, put_eof sets an error
    // instead.
    if (!error && !parser.is_done()) {
        parser.put_eof(error);
    }
    if (error || !parser.is_done()) {
        reply.error = "unparsable reply: " + error.message() + ": " + reply.raw.substr(0, 200);
        return reply;
    }
    const auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    reply.reason = std::string(message.reason());
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // A repeated header keeps its last value here; raw still holds them all.
        reply.headers[name] = std::string(field.value());
    }
    reply.body = message.body();
    reply.ok = true;
    return reply;
}

HttpReply Exchange(int port, const std::string& request, bool head) {
    return ExchangeFrom("", port, request, head);
}

HttpReply ExchangeFrom(const std::string& source, int port, const std::string& request, bool head) {
    HttpReply reply;
    Socket socket;
    socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Twenty seconds for each blocking call, not for the exchange as a whole.
    timeval timeout{20, 0};
    setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            bind(socket.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            reply.error = "bind " + source + ": " + std::strerror(errno);
            return reply;
        }
    }
    if (connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        reply.error = std::string("connect: ") + std::strerror(errno);
        return reply;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
        // and by default end the test process.
        ssize_t n = send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the server may refuse before reading it all; read its reply
        }
        sent += static_cast<size_t>(n);
    }
    // The whole request is out: a server waiting for more of an incomplete
    // one learns that no more comes.
    shutdown(socket.fd, SHUT_WR);
    return ReadReply(socket.fd, head);
}

HttpReply Get(int port, const std::string& target, const std::string& headers) {
    // ReadReply waits for the close that the Connection header asks for. Each line in headers must
    // bring its own CRLF, as the last one added here is the blank line ending the header section.
    return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

HttpReply Post(int port, const std::string& target, const std::string& body, const std::string& contentType) {
    return Exchange(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + contentType +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

ClientConnection::ClientConnection(int port, const std::string& source, int timeoutSeconds) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{timeoutSeconds, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

ClientConnection::~ClientConnection() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool ClientConnection::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

HttpReply ClientConnection::ReadOne(bool head) {
    HttpReply reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 30);
    parser.skip(head);
    parser.eager(true);
    std::string received = std::move(m_pending);
    m_pending.clear();
    size_t used = 0;
    char buffer[65536];
    for (;;) {
        boost::system::error_code error;
        if (used < received.size()) {
            used += parser.put(boost::asio::buffer(received.data() + used, received.size() - used), error);
        }
        // need_more is no failure: the header or a chunk is still incomplete. Bytes the parser did
        // not consume stay in received beyond used and are offered again together with the next
        // ones.
        if (error && error != http::error::need_more) {
            reply.error = "unparsable reply: " + error.message();
            return reply;
        }
        if (parser.is_done()) {
            break;
        }
        ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The parser is not told of the close, so a reply whose body is delimited by it fails
        // here; ReadOne needs a Content-Length, chunked coding or a bodiless reply.
        if (n <= 0) {
            reply.error = n == 0 ? "closed before a whole reply" : std::string("recv: ") + std::strerror(errno);
            reply.raw = received;
            return reply;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    // If 200 bytes came in for replies of 120 and 80, used is 120: raw gets the first 120, and the
    // next call parses the other 80 before it needs recv.
    m_pending = received.substr(used);
    reply.raw = received.substr(0, used);
    const auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    reply.reason = std::string(message.reason());
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        reply.headers[name] = std::string(field.value());
    }
    reply.body = message.body();
    reply.ok = true;
    return reply;
}

bool ClientConnection::ClosedWithin(int timeoutMs) {
    pollfd wait{m_fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) <= 0) {
        return false;
    }
    char byte;
    // Readable can mean data or a close, so one byte is tried: 0 or an error means closed, 1 means
    // the server sent more. That byte is then gone from the stream.
    return recv(m_fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::string Encode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps the kHex index within 0 to 15 for bytes above 127. A slash, 0x2F,
    // gives 2 and 15 and so %2F; a space becomes %20, not a plus sign.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace zt
