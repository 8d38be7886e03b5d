// The client a bound per client counts: an IPv4 address, or the /64 of an
// IPv6 one, since a host or a customer's line is given a whole /64 and may
// take any address of it.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace common {

// An IPv4 address as it is (also when mapped into IPv6), the /64 of an IPv6
// one ("2001:db8:1:2::/64"); any other text as it stands.
inline std::string ClientGroup(const std::string& address) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
        return address;
    }
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
        inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        return text;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace common
