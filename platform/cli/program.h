// zeda-webapi's command tree: the program's own options and every command
// group, declared once, parsed with CLI11, and run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/cli/command.h"

namespace CLI {
class App;
}

namespace cli {

// The whole tree on app: --config, --data, --modules, --version and each
// group's commands, registered in commands.
void DeclareProgram(CLI::App& app, ProgramOptions& options, CommandSet& commands, const std::string& version);

// Makes the configuration a command runs on, once its words are read:
// kExitOk to go on, else the status to stop with (having said why).
using ConfigSetup = std::function<int(ProgramOptions& options, const CommandSet::Entry& command, const Streams& io)>;

// The configuration file (--config, $ZEDA_CONFIG, the system's or user's),
// checked, with --data and --modules over it, installed for this process.
int LoadConfiguration(ProgramOptions& options, const CommandSet::Entry& command, const Streams& io);

// Reads words (the command line without the program's name), prints help
// or one refusal line, else sets the configuration up and runs the command.
// Under CGI (GATEWAY_INTERFACE set) no command means cgi.
int RunCommandLine(const std::vector<std::string>& words, const Streams& io, const ConfigSetup& setup,
                   const std::string& version = std::string());

}  // namespace cli
