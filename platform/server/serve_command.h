// zeda-webapi serve: the embedded HTTP server.
#pragma once

#include <string>

#include "platform/common/exit_status.h"

namespace srv {

using zeda::kExitFailure;
using zeda::kExitOk;
using zeda::kExitUsage;

struct ServeOptions {
    std::string configPath;  // the file read again on SIGHUP; empty: defaults only
    std::string listen;      // ADDR:PORT over the configuration's (port 0 picks a free one); empty: none
    int maxChildren = 0;     // over the configuration's; 0: none
};

// Prints "listening on http://ADDR:PORT" on standard output once it accepts
// connections, and runs until SIGTERM or SIGINT. Returns a zeda::kExit* status.
int RunServeCommand(const ServeOptions& options);

}  // namespace srv
