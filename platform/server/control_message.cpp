#include "control_message.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/server/field_codec.h"

namespace srv {
namespace {

constexpr size_t kMaxDescriptors = 2;
constexpr size_t kMaxPacket = 4096;
// Texts beyond this are cut: they only name things for the log and the
// pools, and a packet keeps a fixed bound.
constexpr size_t kMaxName = 400;

std::string Encode(const ControlMessage& message) {
    std::string out(1, static_cast<char>(message.kind));
    PutField(out, static_cast<int64_t>(message.id));
    PutField(out, std::string_view(message.owner).substr(0, kMaxName));
    PutField(out, std::string_view(message.linkId).substr(0, kMaxName));
    PutField(out, message.status);
    return out;
}

bool Decode(std::string_view packet, ControlMessage& message) {
    if (packet.empty() || packet[0] < static_cast<char>(MessageKind::WorkerWanted) ||
        packet[0] > static_cast<char>(MessageKind::Stopped)) {
        return false;
    }
    FieldReader fields(packet.substr(1));
    auto id = fields.Number();
    auto owner = fields.Text();
    auto linkId = fields.Text();
    auto status = fields.Number();
    if (!id || !owner || !linkId || !status || !fields.AtEnd() || *id < 0 || *status < 0 || *status > 999) {
        return false;
    }
    message.kind = static_cast<MessageKind>(packet[0]);
    message.id = static_cast<uint64_t>(*id);
    message.owner = std::move(*owner);
    message.linkId = std::move(*linkId);
    message.status = static_cast<int>(*status);
    return true;
}

}  // namespace

bool SendControl(int channel, const ControlMessage& message, bool wait) {
    std::string packet = Encode(message);
    size_t count = std::min(message.fds.size(), kMaxDescriptors);
    char space[CMSG_SPACE(kMaxDescriptors * sizeof(int))] = {};
    iovec vector{packet.data(), packet.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    if (count > 0) {
        header.msg_control = space;
        header.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(count * sizeof(int));
        for (size_t i = 0; i < count; ++i) {
            int fd = message.fds[i].Get();
            std::memcpy(CMSG_DATA(rights) + i * sizeof(int), &fd, sizeof(int));
        }
    }
    ssize_t sent;
    do {
        sent = sendmsg(channel, &header, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(packet.size());
}

Received ReceiveControl(int channel, ControlMessage& message, bool wait) {
    char packet[kMaxPacket];
    char space[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
    iovec vector{packet, sizeof(packet)};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = space;
    header.msg_controllen = sizeof(space);
    ssize_t got;
    do {
        got = recvmsg(channel, &header, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Received::Nothing;
    }
    if (got <= 0) {
        return Received::Ended;
    }
    message = ControlMessage();
    for (cmsghdr* rights = CMSG_FIRSTHDR(&header); rights != nullptr; rights = CMSG_NXTHDR(&header, rights)) {
        if (rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS) {
            size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof(int));
                message.fds.emplace_back(fd);
            }
        }
    }
    bool truncated = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    if (truncated || !Decode(std::string_view(packet, static_cast<size_t>(got)), message)) {
        message.fds.clear();
        return Received::Malformed;
    }
    return Received::Message;
}

}  // namespace srv
