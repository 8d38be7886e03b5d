// zeda-webapi serve: the embedded HTTP server.
#pragma once

#include "platform/cli/command.h"

namespace srv {

// Options: --listen ADDR:PORT (port 0 picks a free one), --max-children N.
// Prints "listening on http://ADDR:PORT" on standard output once it accepts
// connections, and runs until SIGTERM or SIGINT.
int RunServeCommand(CommandContext& context);

}  // namespace srv
