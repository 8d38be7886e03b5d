// What every command group of zeda-webapi declares and is given: its
// subcommands and options (declared once, on the program's CLI11 tree), what
// each needs of the program before it runs, and the streams it talks on.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "platform/common/exit_status.h"

namespace CLI {
class App;
}

namespace cli {

using zeda::kExitFailure;
using zeda::kExitOk;
using zeda::kExitUsage;

struct Streams {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// The start of a refusal, "zeda-webapi link create: ", on io.err; the
// caller ends the line.
std::ostream& Refuse(const Streams& io, const std::string& command);

// A name or path as one cell of a listing's table: its control bytes (a tab
// or a newline a folder's name may hold) shown as \xNN, so that each entry
// stays one line of its columns. The JSON listings keep the text exact.
std::string TableCell(const std::string& text);

// What the program does before a command runs.
struct CommandNeeds {
    bool modules = false;  // --modules means something to it
};

// The program's own options, read before any command runs.
struct ProgramOptions {
    std::string configPath;  // the file read, empty when defaults only
    std::string dataDir;     // --data
    std::string modulesDir;  // --modules
};

// The work of one command, run once the configuration is installed.
using CommandWork = std::function<int(const Streams& io)>;

// The commands of the tree, by the CLI11 node that names them.
class CommandSet {
public:
    struct Entry {
        std::string name;  // "link create"
        CommandNeeds needs;
        CommandWork work;
    };

    void Add(const CLI::App* command, std::string name, CommandNeeds needs, CommandWork work);
    const Entry* Find(const CLI::App* command) const;

private:
    std::map<const CLI::App*, Entry> m_entries;
};

}  // namespace cli
