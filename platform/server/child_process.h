// The root plumbing of serve's supervisor: the signals it waits for, and
// the children it forks and reaps.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/common/status.h"
#include "platform/framework/unique_fd.h"

namespace srv {

// SIGCHLD, SIGTERM and SIGINT delivered through a pipe that the supervisor
// polls (a handler can do nothing else safely); SIGPIPE ignored. One at a
// time per process; the handlers are put back when it goes.
class SignalPipe {
public:
    SignalPipe() = default;
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    common::Status Open();
    int ReadFd() const { return m_read.Get(); }
    // The signals that arrived since the last call.
    std::vector<int> Take();

private:
    fw::UniqueFd m_read;
    fw::UniqueFd m_write;
};

// fork() with every signal blocked until the child has put the default
// handlers back (and SIGPIPE ignored), so that no handler of the parent's
// runs in the child. -1 on failure, 0 in the child.
pid_t ForkChild();

// In a child just forked: every descriptor but 0, 1, 2 and those kept is
// closed, whatever the parent held (other requests' connections, channels
// of other children, descriptors libraries opened). The parent's objects
// that owned them must not be used or destroyed in the child after this.
void KeepOnlyDescriptors(std::vector<int> kept);

// The child ends when its parent does (SIGKILL), and its parent is still
// parent. The setting does not survive a change of identity: made again
// after each request in a worker.
bool KeepParent(pid_t parent);

// "with status N" or "by signal N (name)".
std::string DescribeEnd(int waitStatus);

}  // namespace srv
