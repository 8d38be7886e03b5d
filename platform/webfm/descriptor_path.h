// The text by which path resolution hands an open descriptor to the
// producer: "/proc/self/fd/<N>". The producer reads through descriptor N and
// never opens a name, so a file swapped after the checks changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wfm {

inline constexpr std::string_view kDescriptorPathPrefix = "/proc/self/fd/";

inline std::string DescriptorPath(int fd) {
    return std::string(kDescriptorPathPrefix) + std::to_string(fd);
}

// The descriptor named by text, or nullopt for anything that is not exactly
// the prefix followed by a decimal number without sign or leading zero.
inline std::optional<int> ParseDescriptorPath(std::string_view text) {
    if (text.substr(0, kDescriptorPathPrefix.size()) != kDescriptorPathPrefix) {
        return std::nullopt;
    }
    std::string_view digits = text.substr(kDescriptorPathPrefix.size());
    if (digits.empty() || digits.size() > 9 || (digits[0] == '0' && digits.size() > 1)) {
        return std::nullopt;
    }
    int fd = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        fd = fd * 10 + (c - '0');
    }
    return fd;
}

}  // namespace wfm
