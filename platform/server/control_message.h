// The messages of serve's control channels (SOCK_SEQPACKET socket pairs):
// between the supervisor and each front, and between the supervisor and
// each worker. One message per packet, its fields encoded one after the
// other, with up to two descriptors; a message that does not decode is
// refused whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/framework/unique_fd.h"

namespace srv {

enum class MessageKind : uint8_t {
    // front -> supervisor: a parsed request for a worker; descriptors: the
    // connection, the routed request. owner empty: no link was admitted.
    Job = 1,
    // supervisor -> front: the connection of request id back, to read its
    // next request from; descriptor: the connection.
    Resume = 2,
    // supervisor -> front: request id is over and its connection closed.
    Closed = 3,
    // supervisor -> worker: run a request; descriptors: the connection, the
    // routed request. owner empty: a request without an admitted link.
    Serve = 4,
    // worker -> supervisor: the reply's first byte is about to be written;
    // from then on the supervisor sends nothing of its own on the connection.
    Sending = 5,
    // worker -> supervisor: the reply is written. keepOpen: the connection
    // goes with it, to be read again; last: the worker serves no other.
    Done = 6,
};

struct ControlMessage {
    MessageKind kind = MessageKind::Job;
    uint64_t id = 0;
    std::string owner;
    std::string linkId;
    std::string client;  // the client's address, for the access log
    std::string api;     // the API the request names, for the access log
    std::string access;  // the request as the access log shows it (PackAccessRequest)
    bool head = false;
    bool keepOpen = false;
    bool last = false;
    int status = 0;
    uint64_t bytes = 0;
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
