// A reply's body left in a file: the host's producer, answering from its
// cache, writes the reply's header block to standard output and gives the
// entry's open descriptor for the body, so that the server sends the bytes
// from the file (sendfile) instead of copying them through the worker's
// memory, the reply capture and the channel. Only a request path that sends
// such bodies asks for them; any other gets the whole reply on standard
// output, as before.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/common/unique_fd.h"

namespace common {

struct BodyFileRange {
    UniqueFd fd;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// While one exists, BodyFilesAccepted is true and a producer may offer the
// body of the reply it writes; what was offered and not taken is dropped at
// both ends. One at a time, around one module's run: process-wide like the
// standard output it stands beside.
class BodyFileScope {
public:
    BodyFileScope();
    ~BodyFileScope();
    BodyFileScope(const BodyFileScope&) = delete;
    BodyFileScope& operator=(const BodyFileScope&) = delete;

    // The offer made in the scope (nullopt: none).
    std::optional<BodyFileRange> Take();
};

bool BodyFilesAccepted();
// The body of the reply being written is length bytes of fd from offset;
// the header block on standard output still says Content-Length. Replaces
// an earlier offer.
void OfferReplyBodyFile(UniqueFd fd, uint64_t offset, uint64_t length);

}  // namespace common
