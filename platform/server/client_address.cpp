#include "client_address.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

namespace srv {
namespace {

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        items.push_back(Trim(text.substr(start, end - start)));
        start = end + 1;
    }
    return items;
}

}  // namespace

std::string CanonicalAddress(const std::string& text) {
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        return inet_ntop(AF_INET, bytes, out, sizeof(out)) ? out : "";
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) {
        return std::string();
    }
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
        return inet_ntop(AF_INET, bytes + 12, out, sizeof(out)) ? out : "";
    }
    return inet_ntop(AF_INET6, bytes, out, sizeof(out)) ? out : "";
}

ClientOrigin ResolveClient(const std::string& peer, bool peerSecure, const std::map<std::string, std::string>& headers,
                           const std::vector<std::string>& trusted) {
    std::vector<std::string> trustedCanonical;
    for (const std::string& address : trusted) {
        trustedCanonical.push_back(CanonicalAddress(address));
    }
    auto isTrusted = [&trustedCanonical](const std::string& address) {
        return !address.empty() &&
               std::find(trustedCanonical.begin(), trustedCanonical.end(), address) != trustedCanonical.end();
    };
    std::string canonicalPeer = CanonicalAddress(peer);
    ClientOrigin origin{canonicalPeer.empty() ? peer : canonicalPeer, peerSecure};
    if (!isTrusted(canonicalPeer)) {
        return origin;
    }
    if (auto forwarded = headers.find("x-forwarded-for"); forwarded != headers.end()) {
        std::vector<std::string> hops = SplitList(forwarded->second);
        for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
            std::string address = CanonicalAddress(*hop);
            if (address.empty()) {
                break;  // unreadable: the nearest trusted hop is all we know
            }
            origin.address = address;
            if (!isTrusted(address)) {
                break;
            }
        }
    }
    if (auto proto = headers.find("x-forwarded-proto"); proto != headers.end()) {
        std::vector<std::string> values = SplitList(proto->second);
        origin.secure = strcasecmp(values.back().c_str(), "https") == 0;
    }
    return origin;
}

}  // namespace srv
