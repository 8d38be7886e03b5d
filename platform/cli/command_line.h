// The command line of zeda-webapi: options common to every subcommand and
// the subcommand's own words.
#pragma once

#include <string>
#include <vector>

namespace srv {

struct CommandLine {
    bool help = false;
    bool version = false;
    std::string subcommand;  // empty when none was named
    std::string configPath;  // --config
    std::string dataDir;     // --data
    std::string modulesDir;  // --modules
    std::vector<std::string> args;  // the rest, in order
};

// Reads words (argv without the program name). --config, --data and
// --modules (as "--opt VALUE" or "--opt=VALUE") and --help and --version are
// taken wherever they stand; the first other word that is not an option is
// the subcommand; everything else goes to args. False with one line in
// error for an option without its value.
bool ParseCommandLine(const std::vector<std::string>& words, CommandLine& line, std::string& error);

// The words a web server adds to a CGI program's command line (RFC 3875,
// 4.4): for a QUERY_STRING without "=", its "+"-separated, percent-decoded
// words. They come from the visitor, so when the command line ends with
// exactly them they are dropped before it is read: a query such as
// "?--modules+/tmp/x" must never become an option.
std::vector<std::string> WithoutSearchWords(const std::vector<std::string>& words, const std::string& queryString);

}  // namespace srv
