// The main loop of a worker process of serve, forked by the supervisor
// with its control channel as the only descriptor it keeps.
#pragma once

#include <sys/types.h>

#include "platform/server/supervisor.h"

namespace srv {

// Waits on control for the channel of the front it serves (Attach), then
// serves the requests the front sends on it, one at a time, with handler,
// until the front closes the channel, the worker has served workerRequests,
// the handler is exhausted, or a worker without a link finds its identity
// changed. When the supervisor closes control, the worker tells its front
// that it retires and ends once the front lets it go. Never returns: _exit, since the supervisor's
// atexit handlers and static destructors (library shutdowns among them)
// belong to it, not to this copy.
[[noreturn]] void RunWorker(int control, pid_t supervisor, RequestHandler& handler, int workerRequests);

}  // namespace srv
