// Dates as HTTP writes them (IMF-fixdate).
#pragma once

#include <ctime>
#include <string>

namespace common {

// "Sun, 06 Nov 1994 08:49:37 GMT".
inline std::string HttpDate(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    size_t length = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

}  // namespace common
