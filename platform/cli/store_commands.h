// zeda-webapi store: the operator's care of the store itself.
//   store migrate   brings the configured store to this program's schema
//   store check     the schema and integrity checks that serve makes at start
#pragma once

#include "platform/cli/command.h"

namespace cli {

void DeclareStoreCommands(CLI::App& root, CommandSet& commands);

}  // namespace cli
