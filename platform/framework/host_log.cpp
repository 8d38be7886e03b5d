#include "host_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/common/log_text.h"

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
    common::LogTextOptions options;
    options.maxBytes = maxBytes;
    options.escapeSpaces = !keepSpaces;
    options.escapeQuotes = true;
    return common::LogText(text, options);
}

}  // namespace fw
