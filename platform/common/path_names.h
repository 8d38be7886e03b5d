// The one textual reading of the paths that confinement compares: link
// paths, home folders and the part of a request path below a link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The names of a "/"-separated path in order, without the empty names that
// leading, repeated and trailing "/" make and without ".", which names the
// folder it stands in: "/a//b/./c/" gives {"a", "b", "c"}. ".." stays a
// name: where it leads is the file system's to say, not the text's.
inline std::vector<std::string> PathNames(std::string_view path) {
    std::vector<std::string> names;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".") {
            names.emplace_back(name);
        }
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return names;
}

// "/" followed by names joined with single "/"; "/" for no name.
inline std::string AbsolutePathOf(const std::vector<std::string>& names) {
    std::string path;
    for (const std::string& name : names) {
        path += "/" + name;
    }
    return path.empty() ? "/" : path;
}

// An absolute path in its one written form, for paths compared as text:
// "/a//b/" is "/a/b", and "/" and "//" are "/". nullopt for a relative path
// and for one with a "." or ".." name: a text that compares equal must name
// the same folder, and ".." may not lead where the text suggests.
inline std::optional<std::string> NormalisedPath(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return std::nullopt;
    }
    for (std::string_view rest = path; !rest.empty();) {
        size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        if (name == "." || name == "..") {
            return std::nullopt;
        }
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    return AbsolutePathOf(PathNames(path));
}

}  // namespace common
