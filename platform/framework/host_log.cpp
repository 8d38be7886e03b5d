#include "host_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/common/full_io.h"
#include "platform/common/log_text.h"

namespace fw {

void LogLine(std::string_view message) {
    std::string line = "zeda-webapi[" + std::to_string(getpid()) + "]: ";
    line.append(message);
    line.push_back('\n');
    common::WriteAll(STDERR_FILENO, line);
}

std::string LogSafe(std::string_view text, size_t maxBytes, bool keepSpaces) {
    common::LogTextOptions options;
    options.maxBytes = maxBytes;
    options.escapeSpaces = !keepSpaces;
    options.escapeQuotes = true;
    return common::LogText(text, options);
}

}  // namespace fw
