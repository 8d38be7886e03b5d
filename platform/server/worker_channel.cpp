/*
 * Passes one request or reply at a time over a socket between a front and a worker, each message
 * as a single packet with at most one descriptor beside it. A packet is a kind byte followed by
 * fields. On the way out, SendChannel decides whether the payload travels in the packet, in a
 * memory file made here, or as a file the reply already has, then encodes and sends. On the way
 * in, ReceiveChannel takes the descriptor first and then decodes, because which fields are valid
 * depends on whether a file came along.
 */
#include "worker_channel.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/common/full_io.h"
#include "platform/server/descriptor_packet.h"
#include "platform/server/field_codec.h"

namespace srv {
namespace {

// Room for an inline payload and everything around it.
constexpr size_t kMaxPacket = kChannelInlineBytes + 16384;
// Bounds the header loop in DecodeReply, whose count is read from the packet.
constexpr int64_t kMaxHeaders = 1000;

fw::UniqueFd MemoryFileWith(const std::string& bytes) {
    fw::UniqueFd file(memfd_create("zeda-channel", MFD_CLOEXEC));
    if (file.Valid() && !common::WriteAll(file.Get(), bytes)) {
        return fw::UniqueFd();
    }
    return file;
}

// The size comes from the file itself, so it is held against maxBytes before anything is
// allocated. A file of exactly maxBytes passes.
bool ReadMemoryFile(int fd, size_t maxBytes, std::string& bytes) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size < 0 || static_cast<size_t>(status.st_size) > maxBytes) {
        return false;
    }
    bytes.assign(static_cast<size_t>(status.st_size), '\0');
    return common::ReadExactly(fd, bytes.data(), bytes.size(), 0);
}

// The order of the fields is the format: DecodeReply must read them in the same order. A reply
// with two headers goes as status, reason, 2, name, value, name, value, last, notBefore, offset,
// length, body. A Retiring message is its kind byte alone. The descriptor is not mentioned here;
// SendPacket attaches it.
std::string Encode(const ChannelMessage& message) {
    std::string out(1, static_cast<char>(message.kind));
    if (message.kind == ChannelKind::Request) {
        PutField(out, message.routed);
    } else if (message.kind == ChannelKind::Reply) {
        const fw::Reply& reply = message.reply;
        PutField(out, reply.status);
        PutField(out, reply.reason);
        PutField(out, static_cast<int64_t>(reply.headers.size()));
        for (const auto& [name, value] : reply.headers) {
            PutField(out, name);
            PutField(out, value);
        }
        PutField(out, message.last ? 1 : 0);
        // An absolute steady-clock time means the same in both processes, since they run on one
        // machine and share that clock.
        PutField(out, SteadyNanoseconds(reply.notBefore));
        PutField(out, static_cast<int64_t>(message.bodyOffset));
        PutField(out, static_cast<int64_t>(message.bodyLength));
        PutField(out, reply.body);
    }
    return out;
}

// May return false with the message half filled; ReceiveChannel then resets it.
bool DecodeReply(FieldReader& fields, ChannelMessage& message) {
    auto status = fields.Number();
    auto reason = fields.Text();
    auto count = fields.Number();
    if (!status || !reason || !count || *status < 100 || *status > 999 || *count < 0 || *count > kMaxHeaders) {
        return false;
    }
    fw::Reply& reply = message.reply;
    reply.status = static_cast<int>(*status);
    reply.reason = std::move(*reason);
    for (int64_t i = 0; i < *count; ++i) {
        auto name = fields.Text();
        auto value = fields.Text();
        if (!name || !value) {
            return false;
        }
        reply.headers.emplace_back(std::move(*name), std::move(*value));
    }
    auto last = fields.Number();
    auto notBefore = fields.Number();
    auto offset = fields.Number();
    auto length = fields.Number();
    auto body = fields.Text();
    // Negative values are refused before the casts below, where -1 would become the largest
    // uint64_t.
    if (!last || !notBefore || !offset || !length || !body || *offset < 0 || *length < 0) {
        return false;
    }
    message.last = *last != 0;
    reply.notBefore = SteadyTime(*notBefore);
    message.bodyOffset = static_cast<uint64_t>(*offset);
    message.bodyLength = static_cast<uint64_t>(*length);
    reply.body = std::move(*body);
    return true;
}

// message.bodyFile must already hold the descriptor that came with the packet, if there was one.
// Bytes left over after the last field make a packet invalid.
bool Decode(std::string_view packet, ChannelMessage& message, size_t maxRoutedBytes) {
    if (packet.empty()) {
        return false;
    }
    FieldReader fields(packet.substr(1));
    switch (static_cast<ChannelKind>(packet[0])) {
        case ChannelKind::Request: {
            message.kind = ChannelKind::Request;
            auto routed = fields.Text();
            if (!routed || !fields.AtEnd()) {
                return false;
            }
            message.routed = std::move(*routed);
            if (message.bodyFile.Valid()) {
                // A request has its bytes either inline or in the file, not both. maxRoutedBytes
                // limits the file only; an inline request is bounded by the packet size.
                bool read = message.routed.empty() && ReadMemoryFile(message.bodyFile.Get(), maxRoutedBytes,
                                                                     message.routed);
                message.bodyFile.Reset();
                return read;
            }
            return true;
        }
        case ChannelKind::Reply:
            message.kind = ChannelKind::Reply;
            // Without a file there is nothing for an offset or length to refer to, so both must be
            // 0.
            return DecodeReply(fields, message) && fields.AtEnd() &&
                   (message.bodyFile.Valid() || (message.bodyOffset == 0 && message.bodyLength == 0));
        case ChannelKind::Retiring:
            message.kind = ChannelKind::Retiring;
            return fields.AtEnd() && !message.bodyFile.Valid();
    }
    return false;
}

// A negative fd sends the packet alone. When the socket is full this waits up to a second for room
// and tries again; the second applies to each wait, not to the whole call. A timeout or other
// error gives false.
bool SendPacket(int channel, const std::string& packet, int fd) {
    const int fds[1] = {fd};
    for (;;) {
        ssize_t sent = SendPacketWith(channel, packet, fds, fd >= 0 ? 1 : 0, MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(packet.size())) {
            return true;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // One request or reply at a time: the peer is reading, or gone.
            pollfd room{channel, POLLOUT, 0};
            if (poll(&room, 1, 1000) > 0 && (room.revents & POLLOUT) != 0) {
                continue;
            }
        }
        return false;
    }
}

}  // namespace

int64_t SteadyNanoseconds(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SteadyTime(int64_t nanoseconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// May change the message: a reply's offset and length are filled in, and a large body is moved out
// to bodyFile, leaving reply.body empty.
bool SendChannel(int channel, ChannelMessage& message) {
    fw::UniqueFd file;
    if (message.kind == ChannelKind::Request && message.routed.size() > kChannelInlineBytes) {
        file = MemoryFileWith(message.routed);
        if (!file.Valid()) {
            return false;
        }
        ChannelMessage carried;
        carried.kind = ChannelKind::Request;
        // The packet carries an empty text, which tells Decode to read the file. Our descriptor
        // closes on return, while the one passed along keeps the memory file alive.
        return SendPacket(channel, Encode(carried), file.Get());
    }
    // A body the producer left in a file (a cache entry) goes as that file.
    int bodyFd = message.bodyFile.Valid() ? message.bodyFile.Get() : -1;
    // A file in message.bodyFile takes precedence and keeps the offset and length set with it.
    // Here the descriptor is only borrowed from the reply, which still owns it.
    if (message.kind == ChannelKind::Reply && bodyFd < 0 && message.reply.bodyFile &&
        message.reply.bodyFile->fd.Valid()) {
        bodyFd = message.reply.bodyFile->fd.Get();
        message.bodyOffset = message.reply.bodyFile->offset;
        message.bodyLength = message.reply.bodyFile->length;
    }
    if (message.kind == ChannelKind::Reply && bodyFd < 0 && message.reply.body.size() > kChannelInlineBytes) {
        message.bodyFile = MemoryFileWith(message.reply.body);
        if (!message.bodyFile.Valid()) {
            return false;
        }
        message.bodyOffset = 0;
        // Must be taken before the body is cleared on the next line.
        message.bodyLength = message.reply.body.size();
        message.reply.body = std::string();
        bodyFd = message.bodyFile.Get();
    }
    std::string packet = Encode(message);
    // The receiver's buffer is exactly kMaxPacket, so a larger packet would arrive cut and be
    // refused there. Long headers can reach this limit even when the body is in a file.
    if (packet.size() > kMaxPacket) {
        return false;
    }
    return SendPacket(channel, packet, bodyFd);
}

Received ReceiveChannel(int channel, ChannelMessage& message, size_t maxRoutedBytes) {
    // Uninitialised: a reply is a few KB of a buffer sized for the largest.
    std::unique_ptr<char[]> packet(new char[kMaxPacket]);
    ReceivedPacket got = ReceivePacketWith(channel, packet.get(), kMaxPacket, MSG_DONTWAIT);
    if (got.bytes < 0 && (got.error == EAGAIN || got.error == EWOULDBLOCK)) {
        return Received::Nothing;
    }
    if (got.bytes <= 0) {
        return Received::Ended;
    }
    // DecodeReply appends headers, so a message used before must be emptied first. On Nothing and
    // Ended the caller's message is left as it was.
    message = ChannelMessage();
    if (got.truncated || got.descriptorsCut || got.fds.size() > 1) {
        return Received::Malformed;
    }
    if (got.fds.size() == 1) {
        message.bodyFile = std::move(got.fds[0]);
    }
    if (!Decode(std::string_view(packet.get(), static_cast<size_t>(got.bytes)), message, maxRoutedBytes)) {
        message = ChannelMessage();
        return Received::Malformed;
    }
    return Received::Message;
}

}  // namespace srv
