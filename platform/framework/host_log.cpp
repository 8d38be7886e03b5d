#include "host_log.h"

#include "platform/common/log.h"
#include "platform/common/log_text.h"

namespace fw {

void LogLine(std::string_view message, int priority) {
    common::Log(priority, message);
}

std::string LogSafe(std::string_view text, size_t maxBytes, bool keepSpaces) {
    common::LogTextOptions options;
    options.maxBytes = maxBytes;
    options.escapeSpaces = !keepSpaces;
    options.escapeQuotes = true;
    return common::LogText(text, options);
}

}  // namespace fw
