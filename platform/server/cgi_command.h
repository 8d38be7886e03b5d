// zeda-webapi cgi: one request by the Common Gateway Interface (RFC 3875).
#pragma once

#include "platform/cli/command.h"

namespace srv {

// The request from the CGI meta-variables and, for a body, standard input;
// the reply on standard output. Takes no options.
int RunCgiCommand(CommandContext& context);

}  // namespace srv
