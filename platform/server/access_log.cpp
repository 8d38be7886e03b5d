#include "access_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/framework/host_log.h"
#include "platform/server/http_exchange.h"

namespace srv {
namespace {

std::string AccessTime() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    char full[48];
    std::snprintf(full, sizeof(full), "%s.%03dZ", text, static_cast<int>(millis));
    return full;
}

}  // namespace

std::string AccessLine(const AccessEntry& entry) {
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.1f", entry.milliseconds);
    return AccessTime() + " " + fw::LogSafe(entry.client) + " " + (entry.api.empty() ? "-" : fw::LogSafe(entry.api)) +
           " " + (entry.status == 0 ? "-" : std::to_string(entry.status)) + " " + std::to_string(entry.bytes) + " " +
           duration + "\n";
}

void WriteAccessLine(int fd, const AccessEntry& entry) {
    WriteAll(fd, AccessLine(entry));
}

}  // namespace srv
