// What the file-manager services keep for the one request being served.
#pragma once

#include <optional>
#include <string>

namespace wfm {

// Bounds every resolution and listing until the request ends: only
// linkPath ("/<folder>[/<rest>]") and what lies beneath it, reached without
// leaving it by any link. The sharing service sets it when it admits a
// link, so that a symbolic link inside a shared path never reaches the rest
// of its folder.
void SetRequestRoot(const std::string& linkPath);

// The path that bounds the request; nullopt when no link does (the
// commands, the tests), and resolution is bounded by the shared folder.
std::optional<std::string> RequestRoot();

// Ends the request: closes the descriptors that resolution handed out and
// forgets the root. The server's request path calls it after each request.
void EndRequest();

}  // namespace wfm
