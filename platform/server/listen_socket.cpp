#include "listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/config/config_checks.h"

namespace srv {

bool ParseListenAddress(const std::string& text, ListenAddress& address) {
    return cfg::ParseHostPort(text, address.host, address.port);
}

common::Status OpenListenSocket(ListenAddress& address, fw::UniqueFd& fd) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool v6 = address.host.find(':') != std::string::npos;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(address.port));
        inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
        length = sizeof(*in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(address.port));
        inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
        length = sizeof(*in4);
    }
    fd = fw::UniqueFd(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!fd.Valid() || setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd.Get(), SOMAXCONN) != 0) {
        common::Status failed = common::Status::Failed("cannot listen on " + address.host + ":" +
                                                       std::to_string(address.port) + ": " + std::strerror(errno));
        fd = fw::UniqueFd();
        return failed;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        address.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return {};
}

}  // namespace srv
