// Texts of HTTP header fields.
#pragma once

#include <string_view>

namespace common {

// text without the spaces and tabs around it (HTTP's optional whitespace).
inline std::string_view TrimmedOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace common
