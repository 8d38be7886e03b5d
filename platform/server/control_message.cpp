#include "control_message.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/server/descriptor_packet.h"
#include "platform/server/field_codec.h"

namespace srv {
namespace {

constexpr size_t kMaxDescriptors = kMaxPacketDescriptors;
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
    int fds[kMaxDescriptors] = {};
    size_t count = std::min(message.fds.size(), kMaxDescriptors);
    for (size_t i = 0; i < count; ++i) {
        fds[i] = message.fds[i].Get();
    }
    return SendPacketWith(channel, packet, fds, count, wait ? 0 : MSG_DONTWAIT) ==
           static_cast<ssize_t>(packet.size());
}

Received ReceiveControl(int channel, ControlMessage& message, bool wait) {
    char packet[kMaxPacket];
    ReceivedPacket got = ReceivePacketWith(channel, packet, sizeof(packet), wait ? 0 : MSG_DONTWAIT);
    if (got.bytes < 0 && (got.error == EAGAIN || got.error == EWOULDBLOCK)) {
        return Received::Nothing;
    }
    if (got.bytes <= 0) {
        return Received::Ended;
    }
    message = ControlMessage();
    message.fds = std::move(got.fds);
    if (got.truncated || !Decode(std::string_view(packet, static_cast<size_t>(got.bytes)), message)) {
        message.fds.clear();
        return Received::Malformed;
    }
    // The message still tells what came, without what it carried: a front
    // with no descriptor free learns that the worker it asked for came and
    // is gone, rather than waiting for it for good.
    if (got.descriptorsCut) {
        message.fds.clear();
    }
    return Received::Message;
}

}  // namespace srv
