// The host's own log lines (faults of modules and of the host), through the
// program's one log function (common::Log), to the sink chosen at its start.
#pragma once

#include <syslog.h>

#include <string>
#include <string_view>

namespace fw {

void LogLine(std::string_view message, int priority = LOG_ERR);

// text made safe for one field of a log line (common::LogText): control
// bytes, bytes that are not UTF-8, quotes and backslashes escaped as \xNN,
// and spaces too unless keepSpaces (a field of the access log must stay one
// field); cut to at most maxBytes of the original.
std::string LogSafe(std::string_view text, size_t maxBytes = 128, bool keepSpaces = false);

}  // namespace fw
