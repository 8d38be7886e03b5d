// The descriptors that path resolution handed out as "/proc/self/fd/<N>".
#pragma once

namespace wfm {

// Keeps fd open for the rest of the request; the registry owns it from now.
void KeepResolvedDescriptor(int fd);

// Closes every descriptor that resolution handed out. The server's request
// path calls it after each request; a descriptor text handed out before is
// void afterwards.
void CloseResolvedDescriptors();

}  // namespace wfm
