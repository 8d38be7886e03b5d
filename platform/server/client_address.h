// Who sent a request: the peer, or the client behind a trusted reverse proxy.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace srv {

struct ClientOrigin {
    std::string address;
    bool secure = false;  // the client's own connection used HTTPS
};

// An IP address in its usual text, IPv4-mapped IPv6 written as IPv4; empty
// when text is not an IP address.
std::string CanonicalAddress(const std::string& text);

// From a peer listed in trusted (IP addresses), X-Forwarded-For names the
// client: its rightmost address that is not itself a trusted proxy (a
// proxy appends the address it saw, so everything to the left of the first
// untrusted hop may be forged); X-Forwarded-Proto's last value "https"
// means secure. From any other peer both headers are ignored. headers has
// lower-case names.
ClientOrigin ResolveClient(const std::string& peer, bool peerSecure, const std::map<std::string, std::string>& headers,
                           const std::vector<std::string>& trusted);

}  // namespace srv
