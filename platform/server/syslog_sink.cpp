// Every syslog line of the process, the API modules' included, passes here
// before the C library sends it: the executable's definitions of syslog and
// its kin come first in the dynamic linker's lookup, so the modules' and the
// libraries' calls bind to them. A line's text of outside origin (a
// requested path, a file or user name) can neither start a forged line nor
// flood the log: the formatted message goes out through common::LogText,
// with its priority and facility unchanged, to the program's one sink
// (common::ChooseLogSink): the C library's syslog, or standard error.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/common/log.h"
#include "platform/common/log_text.h"

namespace {

using SyslogFunction = void (*)(int, const char*, ...);

SyslogFunction LibrarySyslog() {
    static const SyslogFunction next = reinterpret_cast<SyslogFunction>(dlsym(RTLD_NEXT, "syslog"));
    return next;
}

void SendEscaped(int priority, const char* format, va_list arguments) {
    // Formatted first, while errno is still the caller's: glibc's printf
    // expands %m as syslog would.
    char* message = nullptr;
    const int length = vasprintf(&message, format != nullptr ? format : "", arguments);
    if (length < 0) {
        return;
    }
    const std::string line = common::LogText(std::string_view(message, static_cast<size_t>(length)));
    std::free(message);
    if (common::CurrentLogSink() == common::LogSink::Stderr) {
        common::WriteStderrLine(line);
    } else if (SyslogFunction next = LibrarySyslog()) {
        next(priority, "%s", line.c_str());
    }
}

}  // namespace

extern "C" {

void syslog(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    SendEscaped(priority, format, arguments);
    va_end(arguments);
}

void vsyslog(int priority, const char* format, va_list arguments) {
    SendEscaped(priority, format, arguments);
}

// What fortified callers (-D_FORTIFY_SOURCE) call instead.
void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    SendEscaped(priority, format, arguments);
    va_end(arguments);
}

void __vsyslog_chk(int priority, int /*flag*/, const char* format, va_list arguments) {
    SendEscaped(priority, format, arguments);
}

}  // extern "C"
