// The descriptors that path resolution handed out as "/proc/self/fd/<N>".
#pragma once

#include <optional>
#include <string>

namespace wfm {

// What one resolution handed out: the request path it was asked for, the
// user it was opened as, and where the kernel found the file.
struct ResolvedFile {
    std::string requestPath;
    std::string userName;
    std::string diskPath;
};

// Keeps fd open for the rest of the request; the registry owns it from now.
void KeepResolvedDescriptor(int fd, ResolvedFile resolved = {});

// True when this request opened requestPath as userName already (the
// descriptor is still kept): a second look at the same path in the same
// request reads the file the first one opened, not one put there since.
bool ResolvedInThisRequest(const std::string& requestPath, const std::string& userName);

// Where the kernel found the file of a kept descriptor; nullopt for any
// other descriptor.
std::optional<std::string> DiskPathOfResolved(int fd);

// Closes every descriptor that resolution handed out. The server's request
// path calls it after each request; a descriptor text handed out before is
// void afterwards.
void CloseResolvedDescriptors();

}  // namespace wfm
