// zeda-webapi link: the operator's sharing links.
//   link create --owner USER --path /FOLDER[/SUB] [--expires 7d|12h|YYYY-MM-DD]
//               [--password-stdin|--generate-password] [--no-download]
//       prints the link id on one line and the URL a visitor opens on the next
//   link list [--json]
//   link set ID --download|--no-download
//   link revoke ID
//   link passwd ID [--generate-password]   (else the first line of standard input)
// Each works on the store of cfg::CurrentConfig(); a refusal is one line on
// the error stream.
#pragma once

#include "platform/cli/command.h"

namespace cli {

void DeclareLinkCommands(CLI::App& root, CommandSet& commands);

}  // namespace cli
