// The main loop of a worker process of serve, forked by the supervisor
// with its control channel as the only descriptor it keeps.
#pragma once

#include <sys/types.h>

#include "platform/server/supervisor.h"

namespace srv {

// Serves the requests the supervisor gives on control, one at a time, with
// handler, until the supervisor closes the channel, the worker has served
// workerRequests, the handler is exhausted, or a worker without a link
// finds its identity changed. Never returns: _exit, since the supervisor's
// atexit handlers and static destructors (library shutdowns among them)
// belong to it, not to this copy.
[[noreturn]] void RunWorker(int control, pid_t supervisor, RequestHandler& handler, int workerRequests);

}  // namespace srv
