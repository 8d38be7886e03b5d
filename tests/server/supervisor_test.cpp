// The supervisor against a front that lies: it asks for a worker of an
// owner whom no live link names, and must get a refusal, not a worker; a
// worker of an owner a live link names answers on its own channel.
#include "platform/server/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/server/control_message.h"
#include "platform/server/worker_channel.h"
#include "tests/server/harness/echo.h"
#include "tests/server/harness/http_client.h"

namespace {

// Tells the test through a pipe, one byte a fact. The supervisor's children
// keep standard output alone of what they inherit beside their own
// descriptors: the pipe is put there.
void Tell(int fd, char what) {
    ssize_t ignored = write(fd, &what, 1);
    (void)ignored;
}

// Answers every request with 200 and the owner it runs for.
class OwnerEcho : public srv::RequestHandler {
public:
    Outcome Serve(const std::string&, const std::string& owner) override {
        Outcome outcome;
        outcome.answered = true;
        outcome.reply = fw::StatusReply(200);
        outcome.reply.body = owner;
        return outcome;
    }
};

// Asks for a worker of an owner a live link names and talks to it on the
// channel it is given (G), then for one of an owner whom none names, and
// reports the refusal (R) or a worker given all the same (W).
class ForgingFront : public srv::FrontStarter {
public:
    ForgingFront(int report, std::string owner) : m_report(report), m_owner(std::move(owner)) {}
    int RunFront(fw::UniqueFd, fw::UniqueFd control, fw::UniqueFd) override {
        Ask(control.Get(), "friend");
        srv::ControlMessage answer;
        if (srv::ReceiveControl(control.Get(), answer, true) == srv::Received::Message &&
            answer.kind == srv::MessageKind::WorkerGiven && answer.fds.size() == 1 && answer.owner == "friend") {
            srv::ChannelMessage request;
            request.kind = srv::ChannelKind::Request;
            request.routed = "anything";
            srv::ChannelMessage reply;
            pollfd wait{answer.fds[0].Get(), POLLIN, 0};
            if (srv::SendChannel(answer.fds[0].Get(), request) && poll(&wait, 1, 5000) == 1 &&
                srv::ReceiveChannel(answer.fds[0].Get(), reply, 0) == srv::Received::Message &&
                reply.kind == srv::ChannelKind::Reply && reply.reply.body == "friend") {
                Tell(m_report, 'G');
            }
        }
        Ask(control.Get(), m_owner);
        if (srv::ReceiveControl(control.Get(), answer, true) == srv::Received::Message) {
            bool refused = answer.kind == srv::MessageKind::WorkerRefused && answer.status == 407 &&
                           answer.owner == m_owner && answer.fds.empty();
            Tell(m_report, refused ? 'R' : 'W');
        }
        pause();  // until the supervisor stops it
        return 0;
    }

private:
    static void Ask(int control, const std::string& owner) {
        srv::ControlMessage want;
        want.kind = srv::MessageKind::WorkerWanted;
        want.owner = owner;
        want.linkId = "forgedLink0000000000000";
        srv::SendControl(control, want);
    }

    int m_report;
    std::string m_owner;
};

// Told to stop, then asks for a worker: reports the refusal (S) or a
// worker given all the same (W).
class LateFront : public srv::FrontStarter {
public:
    explicit LateFront(int report) : m_report(report) {}
    int RunFront(fw::UniqueFd, fw::UniqueFd control, fw::UniqueFd) override {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        Tell(m_report, 'F');
        int signo = 0;
        sigwait(&stop, &signo);
        srv::ControlMessage want;
        want.kind = srv::MessageKind::WorkerWanted;
        srv::SendControl(control.Get(), want);
        srv::ControlMessage answer;
        if (srv::ReceiveControl(control.Get(), answer, true) == srv::Received::Message) {
            Tell(m_report, answer.kind == srv::MessageKind::WorkerRefused && answer.status == 503 ? 'S' : 'W');
        }
        return 0;
    }

private:
    int m_report;
};

// Reads facts from report until count are in or a few seconds pass.
std::string Facts(int report, size_t count) {
    std::string facts;
    char byte;
    timeval timeout{10, 0};
    fd_set readable;
    while (facts.size() < count) {
        FD_ZERO(&readable);
        FD_SET(report, &readable);
        if (select(report + 1, &readable, nullptr, nullptr, &timeout) <= 0 || read(report, &byte, 1) != 1) {
            break;
        }
        facts += byte;
    }
    return facts;
}

TEST(Supervisor, RefusesAWorkerAskedForOnceItStops) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    int listener[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listener), 0);
    pid_t supervisor = fork();
    if (supervisor == 0) {
        srv::SupervisorSettings settings;
        settings.maxChildren = 2;
        dup2(report[1], STDOUT_FILENO);
        OwnerEcho handler;
        LateFront front(STDOUT_FILENO);
        _exit(srv::RunSupervisor(fw::UniqueFd(listener[0]), settings, handler, front));
    }
    close(report[1]);
    std::string started = Facts(report[0], 1);
    kill(supervisor, SIGTERM);
    std::string facts = started + Facts(report[0], 1);
    if (facts != "FS") {
        kill(supervisor, SIGKILL);  // a front left waiting would hold the stop forever
    }
    int status = 0;
    waitpid(supervisor, &status, 0);
    close(report[0]);
    close(listener[1]);
    EXPECT_EQ(facts, "FS") << "F: the front ran, S: refused with 503 once stopping, W: a worker given";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Supervisor, GivesNoWorkerToAnOwnerNoLiveLinkNames) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    int listener[2];  // never used: the forging front accepts nothing
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listener), 0);
    pid_t supervisor = fork();
    if (supervisor == 0) {
        srv::SupervisorSettings settings;
        settings.maxChildren = 2;
        settings.ownerHasLiveLink = [](const std::string& owner) { return owner != "victim"; };
        dup2(report[1], STDOUT_FILENO);
        OwnerEcho handler;
        ForgingFront front(STDOUT_FILENO, "victim");
        _exit(srv::RunSupervisor(fw::UniqueFd(listener[0]), settings, handler, front));
    }
    close(report[1]);
    std::string facts;
    char byte;
    timeval timeout{10, 0};
    fd_set readable;
    while (facts.size() < 2) {
        FD_ZERO(&readable);
        FD_SET(report[0], &readable);
        if (select(report[0] + 1, &readable, nullptr, nullptr, &timeout) <= 0 || read(report[0], &byte, 1) != 1) {
            break;
        }
        facts += byte;
    }
    kill(supervisor, SIGTERM);
    int status = 0;
    waitpid(supervisor, &status, 0);
    close(report[0]);
    close(listener[1]);
    EXPECT_EQ(facts, "GR") << "G: a worker of a vouched owner answered on its channel, R: refused with 407, "
                              "W: a worker given for the forged owner";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
