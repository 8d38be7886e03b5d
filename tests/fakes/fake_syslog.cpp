// Captures syslog lines instead of sending them. The executable that links
// the fakes defines these C library names, so the code under test (linked in,
// or loaded with dlopen) calls them first. Built without fortification, and
// the _chk forms are defined too: fortified callers reach those.
#undef _FORTIFY_SOURCE
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fakes/fake_host.h"

namespace fake {

std::vector<SyslogLine>& MutableSyslogLines() {
    static std::vector<SyslogLine> lines;
    return lines;
}

namespace {

// The C library's vsnprintf expands %m, as its syslog does.
__attribute__((format(printf, 2, 0))) void Capture(int priority, const char* format, va_list args) {
    // %m must show the caller's errno, whatever the measuring pass leaves.
    const int callerErrno = errno;
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        errno = callerErrno;
        vsnprintf(text.data(), text.size() + 1, format, args);
    }
    MutableSyslogLines().push_back(SyslogLine{priority, format, text});
}

}  // namespace

}  // namespace fake

extern "C" {

void __syslog_chk(int priority, int flag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void __vsyslog_chk(int priority, int flag, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fake::Capture(priority, format, args);
    va_end(args);
}

void vsyslog(int priority, const char* format, va_list args) {
    fake::Capture(priority, format, args);
}

void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fake::Capture(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int /*flag*/, const char* format, va_list args) {
    fake::Capture(priority, format, args);
}

}  // extern "C"
