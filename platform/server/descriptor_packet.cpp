/*
 * Packs a message and its descriptors into one sendmsg, and unpacks them from one recvmsg. Both
 * directions size their control buffer for kMaxPacketDescriptors. The receiver wraps each
 * descriptor in a UniqueFd at once, so a packet the caller rejects leaks none. Cut control data is
 * then sorted into two cases by how many descriptors arrived.
 */
#include "descriptor_packet.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace srv {

ssize_t SendPacketWith(int channel, std::string_view packet, const int* fds, size_t count, int flags) {
    count = std::min(count, kMaxPacketDescriptors);
    char space[CMSG_SPACE(kMaxPacketDescriptors * sizeof(int))] = {};
    iovec vector{const_cast<char*>(packet.data()), packet.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    if (count > 0) {
        header.msg_control = space;
        // The buffer length includes alignment padding, cmsg_len below does not: for one
        // descriptor on 64-bit Linux, 24 against 20.
        header.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(rights), fds, count * sizeof(int));
    }
    ssize_t sent;
    do {
        sent = sendmsg(channel, &header, MSG_NOSIGNAL | flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ReceivedPacket ReceivePacketWith(int channel, char* buffer, size_t size, int flags) {
    char space[CMSG_SPACE(kMaxPacketDescriptors * sizeof(int))];
    iovec vector{buffer, size};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = space;
    header.msg_controllen = sizeof(space);
    ReceivedPacket received;
    do {
        received.bytes = recvmsg(channel, &header, MSG_CMSG_CLOEXEC | flags);
    } while (received.bytes < 0 && errno == EINTR);
    if (received.bytes < 0) {
        // Saved at once, before later calls can overwrite errno.
        received.error = errno;
        return received;
    }
    for (cmsghdr* rights = CMSG_FIRSTHDR(&header); rights != nullptr; rights = CMSG_NXTHDR(&header, rights)) {
        if (rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS) {
            // Length without the header, over the size of an int: 24 - 16 = 8 bytes are two
            // descriptors.
            size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                // Copied bytewise, as control data need not be aligned for an int.
                std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof(int));
                received.fds.emplace_back(fd);
            }
        }
    }
    // The kernel stops at the first descriptor it cannot install: fewer
    // than there was room for means none was free, not too many sent.
    bool cut = (header.msg_flags & MSG_CTRUNC) != 0;
    // With room for two, a cut after one descriptor means none was free; a cut after two means
    // more were sent, which counts as truncated.
    bool noneFree = cut && received.fds.size() < kMaxPacketDescriptors;
    received.truncated = (header.msg_flags & MSG_TRUNC) != 0 || (cut && !noneFree);
    received.descriptorsCut = noneFree;
    return received;
}

}  // namespace srv
