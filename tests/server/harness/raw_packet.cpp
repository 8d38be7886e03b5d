/*
 * Hands the bytes and the descriptors to the kernel in a single message, the descriptors as
 * SCM_RIGHTS control data beside the packet.
 */
#include "raw_packet.h"

#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

namespace zt {

void SendRawPacket(int channel, const std::string& packet, const std::vector<int>& fds) {
    constexpr size_t kMost = 8;
    ASSERT_LE(fds.size(), kMost);
    char space[CMSG_SPACE(kMost * sizeof(int))] = {};
    iovec vector{const_cast<char*>(packet.data()), packet.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    if (!fds.empty()) {
        header.msg_control = space;
        // CMSG_SPACE includes the padding after the data and CMSG_LEN does not: the buffer length
        // takes the first, the header's own length the second.
        header.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(rights), fds.data(), fds.size() * sizeof(int));
    }
    ASSERT_EQ(sendmsg(channel, &header, 0), static_cast<ssize_t>(packet.size()));
}

}  // namespace zt
