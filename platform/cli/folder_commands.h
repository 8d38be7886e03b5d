// zeda-webapi folder: the operator's edits of the shared folders and their
// grants, in the store, where every server sees them at its next request.
//   folder add NAME DIR [--grant USER:ro|rw]...
//   folder list
//   folder remove NAME
//   folder grant NAME USER:ro|rw
//   folder revoke NAME USER
#pragma once

#include "platform/cli/command.h"

namespace cli {

void DeclareFolderCommands(CLI::App& root, CommandSet& commands);

}  // namespace cli
