// zeda-webapi folder: the operator's edits of the shared folders in the
// configuration file.
#pragma once

#include <iosfwd>

#include "platform/server/command.h"

namespace cfg {

// folder add NAME DIR [--grant USER:ro|rw]...
// folder list
// folder remove NAME
// Edits the file that context.configPath names, or the default file to
// write when it is empty. Returns an srv::kExit* status; a refusal is one
// line on standard error.
int RunFolderCommand(srv::CommandContext& context);
int RunFolderCommand(srv::CommandContext& context, std::ostream& out, std::ostream& err);

}  // namespace cfg
