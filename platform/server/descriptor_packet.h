// One packet of a SOCK_SEQPACKET channel together with the descriptors it
// carries (SCM_RIGHTS): the supervisor's control channels and the fronts'
// channels to their workers speak in these.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "platform/framework/unique_fd.h"

namespace srv {

// The most descriptors one packet carries.
constexpr size_t kMaxPacketDescriptors = 2;

// Sends packet with count descriptors of fds (at most kMaxPacketDescriptors)
// in one sendmsg, MSG_NOSIGNAL and flags; retried on EINTR. What sendmsg
// returned: the packet's size once sent, -1 with errno set.
ssize_t SendPacketWith(int channel, std::string_view packet, const int* fds, size_t count, int flags);

struct ReceivedPacket {
    ssize_t bytes = -1;  // of the packet; 0: the channel ended; -1: error
    int error = 0;       // errno when bytes is -1
    // The packet was longer than the buffer, or carried more descriptors
    // than kMaxPacketDescriptors.
    bool truncated = false;
    // Descriptors it carried were dropped because this process had none
    // free (its limit of open files).
    bool descriptorsCut = false;
    std::vector<fw::UniqueFd> fds;  // close-on-exec, owned from here on
};

// Receives one packet into buffer (size bytes) with MSG_CMSG_CLOEXEC and
// flags, retried on EINTR, and takes every descriptor it carried.
ReceivedPacket ReceivePacketWith(int channel, char* buffer, size_t size, int flags);

}  // namespace srv
