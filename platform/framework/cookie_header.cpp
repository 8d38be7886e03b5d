#include "cookie_header.h"

namespace fw {

std::map<std::string, std::string> ParseCookieHeader(const std::string& header) {
    std::map<std::string, std::string> cookies;
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string pair = header.substr(start, end - start);
        start = end + 1;
        size_t first = pair.find_first_not_of(" \t");
        size_t last = pair.find_last_not_of(" \t");
        if (first == std::string::npos) {
            continue;
        }
        pair = pair.substr(first, last - first + 1);
        size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        cookies.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    }
    return cookies;
}

std::string SharingSessionCookie(const std::string& linkId) {
    return "sharing_sid_" + linkId;
}

std::string SharingSessionOf(const std::map<std::string, std::string>& cookies, const std::string& linkId) {
    if (linkId.empty()) {
        return std::string();
    }
    auto found = cookies.find(SharingSessionCookie(linkId));
    return found == cookies.end() ? std::string() : found->second;
}

}  // namespace fw
