// zeda-webapi link: the operator's sharing links.
#pragma once

#include <iosfwd>

#include "platform/cli/command.h"

namespace sharing {

// link create --owner USER --path /folder/sub [--expires 7d|12h|2027-01-31] [--password-stdin]
//     prints the link id on one line and the URL a visitor opens on the next
// link list [--json]
// link revoke ID
// link passwd ID                (the new password: the first line of standard input)
// Works on the link store of cfg::CurrentConfig(). Returns an srv::kExit*
// status; a refusal is one line on standard error.
int RunLinkCommand(srv::CommandContext& context);
int RunLinkCommand(srv::CommandContext& context, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace sharing
