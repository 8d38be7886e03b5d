// zeda-webapi folder: the operator's edits of the shared folders and their
// grants, in the store, where every server sees them at its next request.
#pragma once

#include <iosfwd>

#include "platform/cli/command.h"

namespace sharing {

// folder add NAME DIR [--grant USER:ro|rw]...
// folder list
// folder remove NAME
// folder grant NAME USER:ro|rw
// folder revoke NAME USER
// Returns an srv::kExit* status; a refusal is one line on standard error.
int RunFolderCommand(srv::CommandContext& context);
int RunFolderCommand(srv::CommandContext& context, std::ostream& out, std::ostream& err);

}  // namespace sharing
