// The messages of serve's control channels (SOCK_SEQPACKET socket pairs):
// between the supervisor and each front, and between the supervisor and
// each worker. They set up and take down the channels a front talks to its
// workers on (worker_channel.h); no request travels here. One message per
// packet, its fields encoded one after the other, with up to two
// descriptors; a message that does not decode is refused whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/framework/unique_fd.h"

namespace srv {

enum class MessageKind : uint8_t {
    // front -> supervisor: one more worker of owner, for a request of link
    // linkId waiting for one. owner empty: a worker without a link.
    WorkerWanted = 1,
    // supervisor -> front: a worker of owner (id: its pid); descriptor: the
    // front's end of the worker's channel. The worker is the front's until
    // either closes the channel.
    WorkerGiven = 2,
    // supervisor -> front: no worker of owner will come for what waits;
    // status: 407 (no live link names the owner), 504 (none came in time),
    // 503 (the server stops).
    WorkerRefused = 3,
    // supervisor -> worker: serve owner's requests from the front on the
    // channel given; descriptor: the worker's end of it.
    Attach = 4,
    // front -> supervisor: worker id took longer than the request deadline
    // and was given up; it is ended.
    Overdue = 5,
    // front -> supervisor: it has stopped accepting (after SIGTERM).
    Stopped = 6,
};

struct ControlMessage {
    MessageKind kind = MessageKind::WorkerWanted;
    uint64_t id = 0;     // WorkerGiven, Overdue: the worker's pid
    std::string owner;   // whose worker; empty: one without a link
    std::string linkId;  // WorkerWanted: the link of the request that waits, for the log
    int status = 0;      // WorkerRefused: why
    std::vector<fw::UniqueFd> fds;
};

// False when the peer is gone (or the message could not be sent whole).
// wait false: false at once, too, when the peer's buffer is full.
bool SendControl(int channel, const ControlMessage& message, bool wait = true);

enum class Received {
    Message,
    Nothing,    // no message waiting (non-blocking)
    Ended,      // the peer closed its end
    Malformed,  // a packet that is no message (its descriptors are closed)
};

// wait: block for a message; else return Nothing at once when none is there.
Received ReceiveControl(int channel, ControlMessage& message, bool wait);

}  // namespace srv
