// Creating the folders above a file, as "mkdir -p" would.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace common {

// Creates each missing folder above file with mode (less the umask). False
// with one line in error naming the folder that could not be made.
inline bool MakeParentDirectories(const std::string& file, std::string& error, mode_t mode = 0755) {
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        std::string directory = file.substr(0, slash);
        if (mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) {
            error = directory + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace common
