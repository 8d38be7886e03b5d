// zeda-webapi serve and cgi: the two ways the host answers requests.
#pragma once

#include "platform/cli/command.h"

namespace cli {

void DeclareServeCommands(CLI::App& root, const ProgramOptions& program, CommandSet& commands);

}  // namespace cli
