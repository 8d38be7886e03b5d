#include "host_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace fw {

void LogLine(std::string_view message) {
    std::string line = "zeda-webapi[" + std::to_string(getpid()) + "]: ";
    line.append(message);
    line.push_back('\n');
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

std::string LogSafe(std::string_view text, size_t maxBytes, bool keepSpaces) {
    std::string safe;
    for (size_t i = 0; i < text.size() && i < maxBytes; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || (c == ' ' && !keepSpaces)) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            safe += escaped;
        } else {
            safe.push_back(static_cast<char>(c));
        }
    }
    if (text.size() > maxBytes) {
        safe += "...";
    }
    return safe;
}

}  // namespace fw
