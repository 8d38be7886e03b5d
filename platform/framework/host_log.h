// The host's own log lines (faults of modules and of the host), on standard
// error, one write per line so that lines of concurrent processes do not mix.
#pragma once

#include <string>
#include <string_view>

namespace fw {

void LogLine(std::string_view message);

// text made safe for one field of a log line (common::LogText): control
// bytes, bytes that are not UTF-8, quotes and backslashes escaped as \xNN,
// and spaces too unless keepSpaces (a field of the access log must stay one
// field); cut to at most maxBytes of the original.
std::string LogSafe(std::string_view text, size_t maxBytes = 128, bool keepSpaces = false);

}  // namespace fw
