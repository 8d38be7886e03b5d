// What a front and its workers say on a worker's channel: requests and
// replies come out as they went in, a large one through a memory file the
// receiver gets as a descriptor, and a packet that is no message is refused
// whole, its descriptors closed (a worker reads what a front sends, a front
// what a worker sends, and neither trusts the other).
#include "platform/server/worker_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/server/field_codec.h"
#include "tests/server/harness/raw_packet.h"

namespace {

using srv::ChannelKind;
using srv::ChannelMessage;
using srv::Received;

struct Channel {
    Channel() { socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends); }
    ~Channel() {
        close(ends[0]);
        close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

int OpenDescriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return count;
}

std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    return bytes;
}

TEST(WorkerChannel, CarriesARequestWholeSmallOrLarge) {
    const size_t inlineBytes = srv::kChannelInlineBytes;
    for (size_t size : {size_t{0}, size_t{100}, inlineBytes, inlineBytes + 1, size_t{200000}}) {
        SCOPED_TRACE(size);
        Channel channel;
        ChannelMessage sent;
        sent.kind = ChannelKind::Request;
        sent.routed = Bytes(size);
        ASSERT_TRUE(srv::SendChannel(channel.ends[0], sent));
        ChannelMessage got;
        ASSERT_EQ(srv::ReceiveChannel(channel.ends[1], got, 1 << 20), Received::Message);
        EXPECT_EQ(got.kind, ChannelKind::Request);
        EXPECT_TRUE(got.routed == sent.routed);
        EXPECT_FALSE(got.bodyFile.Valid()) << "the memory file is read and closed";
    }
}

TEST(WorkerChannel, CarriesAReplyWithItsBodyInlineOrInAMemoryFile) {
    for (size_t size : {size_t{5137}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        Channel channel;
        ChannelMessage sent;
        sent.kind = ChannelKind::Reply;
        sent.reply.status = 206;
        sent.reply.reason = "Partial Content";
        sent.reply.headers = {{"Content-Type", "image/jpeg"}, {"ETag", "\"a\""}, {"Vary", "Accept"}};
        sent.reply.body = Bytes(size);
        sent.reply.notBefore = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        sent.last = true;
        const std::string body = sent.reply.body;
        ASSERT_TRUE(srv::SendChannel(channel.ends[0], sent));
        ChannelMessage got;
        ASSERT_EQ(srv::ReceiveChannel(channel.ends[1], got, 0), Received::Message);
        EXPECT_EQ(got.kind, ChannelKind::Reply);
        EXPECT_EQ(got.reply.status, 206);
        EXPECT_EQ(got.reply.reason, "Partial Content");
        EXPECT_EQ(got.reply.headers, sent.reply.headers);
        EXPECT_EQ(got.reply.notBefore, sent.reply.notBefore) << "the same clock in every process";
        EXPECT_TRUE(got.last);
        if (size <= srv::kChannelInlineBytes) {
            EXPECT_FALSE(got.bodyFile.Valid());
            EXPECT_TRUE(got.reply.body == body);
        } else {
            ASSERT_TRUE(got.bodyFile.Valid());
            EXPECT_TRUE(got.reply.body.empty());
            ASSERT_EQ(got.bodyLength, size);
            std::string read(size, '\0');
            ASSERT_EQ(pread(got.bodyFile.Get(), &read[0], size, static_cast<off_t>(got.bodyOffset)),
                      static_cast<ssize_t>(size));
            EXPECT_TRUE(read == body);
        }
    }
}

// A reply field by field: status, reason, headers, last, notBefore, offset,
// length, body.
std::string ReplyPacket(int64_t status, int64_t offset, int64_t length) {
    std::string packet(1, static_cast<char>(ChannelKind::Reply));
    srv::PutField(packet, status);
    srv::PutField(packet, std::string_view("OK"));
    srv::PutField(packet, int64_t{0});
    srv::PutField(packet, int64_t{0});
    srv::PutField(packet, int64_t{0});
    srv::PutField(packet, offset);
    srv::PutField(packet, length);
    srv::PutField(packet, std::string_view("body"));
    return packet;
}

TEST(WorkerChannel, RefusesAPacketThatIsNoMessageAndClosesWhatItCarried) {
    std::string request(1, static_cast<char>(ChannelKind::Request));
    srv::PutField(request, std::string_view());
    struct Case {
        const char* what;
        std::string packet;
        bool withFile;  // a memory file of 100 bytes beside it
    };
    const Case cases[] = {
        {"unknown kind", std::string(1, '\x09') + ReplyPacket(200, 0, 0).substr(1), false},
        {"a status out of range", ReplyPacket(1000, 0, 0), false},
        {"a body in a file, without the file", ReplyPacket(200, 0, 10), false},
        {"a negative length", ReplyPacket(200, 0, -1), true},
        {"cut short", ReplyPacket(200, 0, 0).substr(0, 12), false},
        {"bytes after the last field", ReplyPacket(200, 0, 0) + "1:x", false},
        {"retiring, with a descriptor", std::string(1, static_cast<char>(ChannelKind::Retiring)), true},
        {"a request in a file larger than a routed request may be", request, true},
    };
    int before = OpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Channel channel;
        std::vector<int> fds;
        if (c.withFile) {
            fds.push_back(memfd_create("test", MFD_CLOEXEC));
            ASSERT_EQ(ftruncate(fds[0], 100), 0);
        }
        zt::SendRawPacket(channel.ends[0], c.packet, fds);
        for (int fd : fds) {
            close(fd);
        }
        ChannelMessage got;
        EXPECT_EQ(srv::ReceiveChannel(channel.ends[1], got, 50), Received::Malformed);
        EXPECT_FALSE(got.bodyFile.Valid());
    }
    EXPECT_EQ(OpenDescriptors(), before) << "the descriptors of refused packets are closed";
    Channel gone;
    close(gone.ends[0]);
    gone.ends[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ChannelMessage got;
    EXPECT_EQ(srv::ReceiveChannel(gone.ends[1], got, 0), Received::Ended) << "the peer closed its end";
}

}  // namespace
