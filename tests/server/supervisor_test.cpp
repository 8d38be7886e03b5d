// The supervisor against a front that lies: it asks for a worker of an
// owner whom no live link names, and must get a refusal, not a worker.
#include "platform/server/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/server/control_message.h"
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

// Would run the request; a worker started for the forged owner says so.
class RecordingHandler : public srv::RequestHandler {
public:
    explicit RecordingHandler(int report) : m_report(report) {}
    Outcome Serve(fw::UniqueFd connection, fw::UniqueFd, const std::string&, srv::WorkerChannel&) override {
        Tell(m_report, 'W');
        Outcome outcome;
        outcome.answered = true;
        outcome.connection = std::move(connection);
        return outcome;
    }

private:
    int m_report;
};

// Hands over one request for owner, then reports the reply's status and
// whether the supervisor told it the request was over.
class ForgingFront : public srv::FrontStarter {
public:
    ForgingFront(int report, std::string owner) : m_report(report), m_owner(std::move(owner)) {}
    int RunFront(fw::UniqueFd, fw::UniqueFd control) override {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        srv::ControlMessage job;
        job.kind = srv::MessageKind::Job;
        job.id = 42;
        job.owner = m_owner;
        job.linkId = "forgedLink0000000000000";
        job.fds.emplace_back(pair[0]);
        job.fds.emplace_back(memfd_create("forged", MFD_CLOEXEC));
        srv::SendControl(control.Get(), job);
        job.fds.clear();
        zt::HttpReply reply = zt::ReadReply(pair[1]);
        Tell(m_report, reply.status == 403 && zt::ParseJson(reply.body)["error"]["code"] == 407 ? 'R' : 'X');
        srv::ControlMessage over;
        if (srv::ReceiveControl(control.Get(), over, true) == srv::Received::Message &&
            over.kind == srv::MessageKind::Closed && over.id == 42) {
            Tell(m_report, 'C');
        }
        pause();  // until the supervisor stops it
        return 0;
    }

private:
    int m_report;
    std::string m_owner;
};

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
        RecordingHandler handler(STDOUT_FILENO);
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
    EXPECT_EQ(facts, "RC") << "R: refused with 407, C: the front told it is over, W: a worker ran it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
