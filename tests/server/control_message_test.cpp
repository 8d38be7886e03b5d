// The messages of serve's control channels, which the supervisor reads from
// unprivileged fronts: what goes in comes out, and a packet that is no
// message is refused whole, its descriptors closed.
#include "platform/server/control_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/server/field_codec.h"
#include "tests/server/harness/raw_packet.h"

namespace {

using srv::ControlMessage;
using srv::MessageKind;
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

TEST(ControlMessage, CarriesEveryFieldAndItsDescriptors) {
    Channel channel;
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ControlMessage sent;
    sent.kind = MessageKind::WorkerGiven;
    sent.id = 1234567890123ULL;
    sent.owner = "alice";
    sent.linkId = std::string("Xy_-09abcdefghijKLMN\n\0x", 23);
    sent.status = 504;
    sent.fds.emplace_back(pipeEnds[0]);
    sent.fds.emplace_back(pipeEnds[1]);
    ASSERT_TRUE(srv::SendControl(channel.ends[0], sent));
    ControlMessage got;
    ASSERT_EQ(srv::ReceiveControl(channel.ends[1], got, true), Received::Message);
    EXPECT_EQ(got.kind, MessageKind::WorkerGiven);
    EXPECT_EQ(got.id, sent.id);
    EXPECT_EQ(got.owner, sent.owner);
    EXPECT_EQ(got.linkId, sent.linkId);
    EXPECT_EQ(got.status, 504);
    ASSERT_EQ(got.fds.size(), 2u);
    EXPECT_EQ(write(got.fds[1].Get(), "x", 1), 1) << "the pipe's ends travelled";
    char byte = 0;
    EXPECT_EQ(read(got.fds[0].Get(), &byte, 1), 1);
    EXPECT_EQ(srv::ReceiveControl(channel.ends[1], got, false), Received::Nothing);
}

// A WorkerRefused message field by field: id, owner, link, status.
std::string Packet(int64_t id, int64_t status) {
    std::string packet(1, static_cast<char>(MessageKind::WorkerRefused));
    srv::PutField(packet, id);
    srv::PutField(packet, std::string_view());
    srv::PutField(packet, std::string_view());
    srv::PutField(packet, status);
    return packet;
}

TEST(ControlMessage, RefusesAPacketThatIsNoMessageAndClosesWhatItCarried) {
    const std::string valid = [] {
        Channel channel;
        ControlMessage message;
        message.kind = MessageKind::WorkerRefused;
        message.id = 7;
        srv::SendControl(channel.ends[0], message);
        char packet[4096];
        ssize_t got = recv(channel.ends[1], packet, sizeof(packet), 0);
        return std::string(packet, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    }();
    ASSERT_EQ(valid, Packet(7, 0)) << "the fields as the test spells them";
    struct Case {
        const char* what;
        std::string packet;
    };
    const Case cases[] = {
        {"empty", std::string(1, '\0')},
        {"unknown kind", std::string(1, '\x63') + valid.substr(1)},
        {"cut short", valid.substr(0, valid.size() - 2)},
        {"a field longer than the packet", valid.substr(0, 1) + "999:1"},
        {"a field length that is no number", valid.substr(0, 1) + "1x:1" + valid.substr(4)},
        {"bytes after the last field", valid + "1:x"},
        {"a negative id", Packet(-1, 200)},
        {"a status out of range", Packet(7, 1000)},
    };
    int before = OpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Channel channel;
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        zt::SendRawPacket(channel.ends[0], c.packet, {pipeEnds[0], pipeEnds[1]});
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        ControlMessage got;
        EXPECT_EQ(srv::ReceiveControl(channel.ends[1], got, true), Received::Malformed);
        EXPECT_TRUE(got.fds.empty());
    }
    EXPECT_EQ(OpenDescriptors(), before) << "the descriptors of refused packets are closed";

    {
        Channel many;
        std::vector<int> fds;
        for (int i = 0; i < 5; ++i) {
            fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        zt::SendRawPacket(many.ends[0], valid, fds);
        for (int fd : fds) {
            close(fd);
        }
        ControlMessage got;
        EXPECT_EQ(srv::ReceiveControl(many.ends[1], got, true), Received::Malformed)
            << "more descriptors than a message has";
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
