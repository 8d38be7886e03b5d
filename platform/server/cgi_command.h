// zeda-webapi cgi: one request by the Common Gateway Interface (RFC 3875).
#pragma once

#include "platform/common/exit_status.h"

namespace srv {

using zeda::kExitFailure;
using zeda::kExitOk;
using zeda::kExitUsage;

// The request from the CGI meta-variables and, for a body, standard input;
// the reply on standard output. Returns a zeda::kExit* status.
int RunCgiCommand();

}  // namespace srv
