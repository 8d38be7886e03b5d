// Checks of option values that more than one command group makes, run by
// CLI11 while it reads the line, before any command starts its work.
#pragma once

#include <CLI/CLI.hpp>

namespace cli {

// ADDRESS:PORT or [V6]:PORT, the way server.listen is written.
CLI::Validator ListenAddressCheck();

}  // namespace cli
