// zeda-webapi store: the operator's care of the store itself.
#pragma once

#include <iosfwd>

#include "platform/cli/command.h"

namespace sharing {

// store migrate   brings the configured store to this program's schema
// store check     the schema and integrity checks that serve makes at start
int RunStoreCommand(srv::CommandContext& context);
int RunStoreCommand(srv::CommandContext& context, std::ostream& out, std::ostream& err);

}  // namespace sharing
