// What a program a test runs prints on standard output.
#pragma once

#include <cstdio>
#include <string>

namespace test_support {

// out is what command printed; true when it exited 0.
inline bool CommandOutput(const std::string& command, std::string& out) {
    out.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        out.append(buffer, n);
    }
    return pclose(pipe) == 0;
}

}  // namespace test_support
