#include "worker_main.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/server/child_process.h"
#include "platform/server/control_message.h"
#include "platform/server/worker_channel.h"

namespace srv {
namespace {

// A retiring worker waits this long at most for its front to close the
// channel; the front closes it as soon as the worker is idle.
constexpr int kRetiringWaitMs = 30000;

bool SameIdentity(uid_t uid, gid_t gid) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 && ruid == uid &&
           euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid;
}

void TellRetiring(int channel) {
    ChannelMessage retiring;
    retiring.kind = ChannelKind::Retiring;
    SendChannel(channel, retiring);
}

}  // namespace

void RunWorker(int control, pid_t supervisor, RequestHandler& handler, int workerRequests) {
    if (!KeepParent(supervisor)) {
        _exit(0);
    }
    ControlMessage attach;
    if (ReceiveControl(control, attach, true) != Received::Message || attach.kind != MessageKind::Attach ||
        attach.fds.size() != 1) {
        _exit(0);  // the supervisor ended this worker before it had a front, or stopped
    }
    const fw::UniqueFd channel = std::move(attach.fds[0]);
    const std::string owner = attach.owner;
    // The identity of a worker without a link, as its first request left it
    // (confined to the service account).
    bool identityKnown = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int served = 0;
    bool retiring = false;
    bool mayChangeIdentity = true;
    for (;;) {
        // The supervisor says nothing after Attach: its end closing retires
        // this worker. The request in progress is never cut: the worker is
        // between requests here.
        pollfd wait[2] = {{channel.Get(), POLLIN, 0}, {control, POLLIN, 0}};
        int ready = poll(wait, retiring ? 1 : 2, retiring ? kRetiringWaitMs : -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            _exit(0);
        }
        if (!retiring && wait[1].revents != 0) {
            retiring = true;
            TellRetiring(channel.Get());
            continue;
        }
        ChannelMessage request;
        Received got = ReceiveChannel(channel.Get(), request, handler.MaxRoutedBytes());
        if (got == Received::Nothing) {
            continue;
        }
        if (got != Received::Message || request.kind != ChannelKind::Request) {
            _exit(0);  // the front let this worker go, or talks out of turn
        }
        RequestHandler::Outcome outcome;
        try {
            outcome = handler.Serve(request.routed, owner);
        } catch (...) {
            _exit(1);
        }
        if (!outcome.answered) {
            _exit(1);
        }
        // A worker without a link may hold any visitor's request and the
        // link store: should it ever have changed identity, it goes.
        if (owner.empty() && !identityKnown) {
            uid = getuid();
            gid = getgid();
            identityKnown = true;
        }
        ChannelMessage reply;
        reply.kind = ChannelKind::Reply;
        reply.reply = std::move(outcome.reply);
        reply.last = ++served >= workerRequests || handler.Exhausted() || (owner.empty() && !SameIdentity(uid, gid));
        if (!SendChannel(channel.Get(), reply) || reply.last) {
            _exit(0);
        }
        // A change of credentials clears the parent-death signal; only a
        // worker that is still root can change them (it takes on its owner
        // in the request that first gets that far), so only such a worker
        // sets the signal again after each request.
        if (mayChangeIdentity) {
            if (!KeepParent(supervisor)) {
                _exit(0);
            }
            mayChangeIdentity = geteuid() == 0;
        }
    }
}

}  // namespace srv
