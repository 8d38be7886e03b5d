// Dates as HTTP writes them (IMF-fixdate).
#pragma once

#include <algorithm>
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

// The Last-Modified of a file modified at modified: that time, or now when
// it lies ahead of the clock (a file dated in the future), since no reply
// may say it was modified after it was made.
inline std::string LastModifiedDate(std::time_t modified) {
    return HttpDate(std::min(modified, std::time(nullptr)));
}

}  // namespace common
