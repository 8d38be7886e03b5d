#include "log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/common/full_io.h"

namespace common {
namespace {

// Set once in main, before the fork; the children inherit it.
LogSink g_sink = LogSink::Stderr;

bool SyslogSocketAnswers() {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, _PATH_LOG);
    bool answers = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    return answers;
}

}  // namespace

void ChooseLogSink() {
    const char* chosen = std::getenv("ZEDA_LOG");
    if (chosen != nullptr && std::strcmp(chosen, "stderr") == 0) {
        g_sink = LogSink::Stderr;
    } else if (chosen != nullptr && std::strcmp(chosen, "syslog") == 0) {
        g_sink = LogSink::Syslog;
    } else {
        g_sink = SyslogSocketAnswers() ? LogSink::Syslog : LogSink::Stderr;
    }
}

LogSink CurrentLogSink() {
    return g_sink;
}

void Log(int priority, std::string_view message) {
    if (g_sink == LogSink::Syslog) {
        const std::string text(message);
        syslog(priority, "%s", text.c_str());
    } else {
        WriteStderrLine(message);
    }
}

void WriteStderrLine(std::string_view message) {
    std::string line = "zeda-webapi[" + std::to_string(getpid()) + "]: ";
    line.append(message);
    line.push_back('\n');
    // One write, so that concurrent processes' lines do not mix; a line that
    // cannot be written has nowhere else to go.
    WriteAll(STDERR_FILENO, line);
}

}  // namespace common
