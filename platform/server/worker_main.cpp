#include "worker_main.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/server/child_process.h"
#include "platform/server/control_message.h"

namespace srv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1u << 20;

// After the reply, the client may still be sending (a refused body): read
// it for a moment so that closing does not reset the connection under the
// reply; but not past the next request the supervisor gives this worker.
void CloseGently(fw::UniqueFd connection, int control) {
    shutdown(connection.Get(), SHUT_WR);
    auto until = Clock::now() + kLinger;
    char sink[16384];
    size_t drained = 0;
    while (drained < kLingerBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd wait[2] = {{connection.Get(), POLLIN, 0}, {control, POLLIN, 0}};
        if (left.count() <= 0 || poll(wait, 2, static_cast<int>(left.count())) <= 0 || wait[1].revents != 0) {
            break;
        }
        ssize_t got = read(connection.Get(), sink, sizeof(sink));
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        drained += static_cast<size_t>(got);
    }
}

bool SameIdentity(uid_t uid, gid_t gid) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 && ruid == uid &&
           euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid;
}

}  // namespace

void RunWorker(int control, pid_t supervisor, RequestHandler& handler, int workerRequests) {
    if (!KeepParent(supervisor)) {
        _exit(0);
    }
    // The identity of a worker without a link, as its first request left it
    // (confined to the service account).
    bool identityKnown = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int served = 0;
    for (;;) {
        ControlMessage job;
        if (ReceiveControl(control, job, true) != Received::Message || job.kind != MessageKind::Serve ||
            job.fds.size() != 2) {
            _exit(0);  // the supervisor ended this worker, or stopped
        }
        WorkerChannel channel(control);
        RequestHandler::Outcome outcome;
        try {
            outcome = handler.Serve(std::move(job.fds[0]), std::move(job.fds[1]), job.owner, channel);
        } catch (...) {
            _exit(1);
        }
        if (!outcome.answered) {
            _exit(1);
        }
        // A worker without a link may hold any visitor's request and the
        // link store: should it ever have changed identity, it goes.
        if (job.owner.empty() && !identityKnown) {
            uid = getuid();
            gid = getgid();
            identityKnown = true;
        }
        bool last = ++served >= workerRequests || handler.Exhausted() || (job.owner.empty() && !SameIdentity(uid, gid));
        if (outcome.keepOpen) {
            channel.Done(outcome.bodyBytes, last, std::move(outcome.connection));
        } else {
            channel.Done(outcome.bodyBytes, last, fw::UniqueFd());
            if (outcome.connection.Valid()) {
                CloseGently(std::move(outcome.connection), control);
            }
        }
        if (last || !KeepParent(supervisor)) {
            _exit(0);
        }
    }
}

}  // namespace srv
