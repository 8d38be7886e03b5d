// zeda-webapi thumbs: the operator's handle on the thumbnail cache.
//   thumbs warm /FOLDER[/SUB] [--jobs N] [--size NAME]... [--user NAME] [--dry-run]
//   thumbs prune
#pragma once

#include "platform/cli/command.h"

namespace cli {

void DeclareThumbsCommands(CLI::App& root, CommandSet& commands);

}  // namespace cli
