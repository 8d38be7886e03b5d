// The channel between a front and one of its workers (a SOCK_SEQPACKET
// socket pair the supervisor makes when it starts the worker for that
// front): the front sends one request, parsed and admitted, at a time; the
// worker answers with the reply, which the front writes to the client. The
// worker never holds a client's connection. A message that does not decode
// is refused whole; large payloads travel in an anonymous memory file, so
// that a packet keeps a fixed bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/framework/host_reply.h"
#include "platform/framework/unique_fd.h"
#include "platform/server/control_message.h"

namespace srv {

enum class ChannelKind : uint8_t {
    Request = 1,   // front -> worker: routed (a routed request, encoded)
    Reply = 2,     // worker -> front: the reply to the request
    Retiring = 3,  // worker -> front: send nothing more; close the channel once idle
};

struct ChannelMessage {
    ChannelKind kind = ChannelKind::Request;
    std::string routed;  // Request
    // Reply. The body is either in body, or, when bodyFile is valid,
    // bodyLength bytes of bodyFile from bodyOffset (for the front to send
    // with sendfile).
    fw::Reply reply;
    fw::UniqueFd bodyFile;
    uint64_t bodyOffset = 0;
    uint64_t bodyLength = 0;
    // Reply: the worker serves nothing more; the channel ends with it.
    bool last = false;
};

// The largest payload carried in the packet itself; beyond it, a memory file.
constexpr size_t kChannelInlineBytes = 32768;
static_assert(kChannelInlineBytes == fw::kReadBackReplyBytes,
              "a module's reply the worker read back goes in the packet, a larger one as its capture's file");

// Sends message whole, waiting for room when the peer's buffer is full;
// false when the peer is gone or a memory file could not be made. A Reply's
// body left in a file (Reply::bodyFile) goes as that file; one beyond
// kChannelInlineBytes moves to a memory file on the way.
bool SendChannel(int channel, ChannelMessage& message);

// Takes one message without waiting (Nothing when none is there). A
// Request's payload in a memory file larger than maxRoutedBytes is
// Malformed.
Received ReceiveChannel(int channel, ChannelMessage& message, size_t maxRoutedBytes);

// The steady clock's time as a number every process on the machine reads
// the same (CLOCK_MONOTONIC), and back.
int64_t SteadyNanoseconds(std::chrono::steady_clock::time_point time);
std::chrono::steady_clock::time_point SteadyTime(int64_t nanoseconds);

}  // namespace srv
