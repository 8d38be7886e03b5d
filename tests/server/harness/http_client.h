// A plain HTTP/1.1 client for the tests: one request per connection, the
// reply read to the end and parsed with Boost.Beast.
#pragma once

#include <map>
#include <string>

namespace zt {

struct HttpReply {
    bool ok = false;     // a complete reply was received and parsed
    std::string error;   // why not, when !ok
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;     // every byte received
};

// Sends request (bytes as they stand) to 127.0.0.1:port and reads until the
// server closes. head: the reply to a HEAD has no body whatever it says.
HttpReply Exchange(int port, const std::string& request, bool head = false);
// The same from the local IPv4 address source (any of 127.0.0.0/8).
HttpReply ExchangeFrom(const std::string& source, int port, const std::string& request, bool head = false);

// Reads one reply from a connected socket until the server closes it.
HttpReply ReadReply(int fd, bool head = false);

// GET target with the given extra header lines ("Name: value\r\n"...).
HttpReply Get(int port, const std::string& target, const std::string& headers = "");
HttpReply Post(int port, const std::string& target, const std::string& body,
               const std::string& contentType = "application/x-www-form-urlencoded");

// One client connection kept open across requests (keep-alive), from a
// chosen loopback source address.
class ClientConnection {
public:
    // source: the local address to connect from ("127.0.0.2": the kernel
    // routes all of 127/8 to loopback); empty for any.
    explicit ClientConnection(int port, const std::string& source = "", int timeoutSeconds = 20);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    bool Connected() const { return m_connected; }
    int Fd() const { return m_fd; }
    bool Send(const std::string& bytes);
    // The next reply on the connection, read up to its end (and no further).
    HttpReply ReadOne(bool head = false);
    // True when the server closes the connection within timeoutMs, with
    // nothing more to read.
    bool ClosedWithin(int timeoutMs);

private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_pending;  // bytes read past the last reply
};

// Percent-encodes every byte that is not unreserved (RFC 3986).
std::string Encode(const std::string& text);

}  // namespace zt
