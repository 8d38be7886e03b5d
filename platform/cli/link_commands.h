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

#include <string>
#include <vector>

#include "platform/cli/command.h"

namespace cli {

void DeclareLinkCommands(CLI::App& root, CommandSet& commands);

// A link id is random base64url: one in 64 starts with "-", which CLI11
// would read as an option. For link set, revoke and passwd, such an id in
// words (the command line without the program's name) moves behind "--",
// where it can only be the ID; other words are kept as they are.
std::vector<std::string> LinkIdsAsArguments(std::vector<std::string> words);

}  // namespace cli
