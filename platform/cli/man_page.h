// The manual page of zeda-webapi, in roff, from the declarations --help
// shows: every command with its description, arguments and options.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cli {

std::string ManPage(const CLI::App& app, const std::string& version);

}  // namespace cli
