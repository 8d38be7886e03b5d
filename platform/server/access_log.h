// The access log: one line per request, "time client api status bytes ms",
// written whole in one write so that the processes sharing the file (the
// supervisor and the fronts) never interleave within a line.
#pragma once

#include <cstdint>
#include <string>

namespace srv {

struct AccessEntry {
    std::string client;
    std::string api;  // empty: none named
    int status = 0;   // 0: no reply was sent
    uint64_t bytes = 0;
    double milliseconds = 0;
};

std::string AccessLine(const AccessEntry& entry);
void WriteAccessLine(int fd, const AccessEntry& entry);

}  // namespace srv
