// Hidden names below a link's path: the listings leave out names that
// begin with a dot, and what they leave out is not handed out either.
// Header-only: each module is a library of its own.
#pragma once

#include <string>

namespace module_paths {

// Whether path, already found within linkPath, names something below it
// by a hidden name. The link's own path may hold such names: its owner
// chose it.
inline bool NamesHiddenBelow(const std::string& linkPath, const std::string& path) {
    const std::string below = path.size() > linkPath.size() ? path.substr(linkPath.size()) : std::string();
    size_t start = 0;
    while (start <= below.size()) {
        size_t end = below.find('/', start);
        if (end == std::string::npos) {
            end = below.size();
        }
        const std::string name = below.substr(start, end - start);
        if (name.size() > 1 && name[0] == '.') {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace module_paths
