/*
 * Takes a command line from its words to an exit status. DeclareProgram sets up the options and
 * lets each command group register its work in a CommandSet, keyed by the CLI11 node.
 * RunCommandLine parses, finds the entry of the deepest command named, has the setup function
 * install the configuration and only then runs the work, which can therefore rely on
 * cfg::CurrentConfig(). Parse errors end in ReportParseError, before any configuration is read.
 */
#include "platform/cli/program.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "platform/cli/folder_commands.h"
#include "platform/cli/link_commands.h"
#include "platform/cli/serve_commands.h"
#include "platform/cli/store_commands.h"
#include "platform/cli/thumbs_commands.h"
#include "platform/common/log_text.h"
#include "platform/config/config.h"
#include "platform/config/config_checks.h"

namespace cli {
namespace {

// The command the words named: the deepest subcommand CLI11 took in, even
// when it stopped on an error there.
const CLI::App* NamedCommand(const CLI::App& app) {
    const CLI::App* node = &app;
    while (!node->get_subcommands().empty()) {
        node = node->get_subcommands().front();
    }
    return node;
}

// Walks from the named command up to the root, which is left out as it has no parent, and then
// reverses the names: "revoke", "link" becomes "link revoke". Empty when no command was
// recognised.
std::string CommandPath(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* node = NamedCommand(app); node != nullptr && node->get_parent() != nullptr;
         node = node->get_parent()) {
        names.push_back(node->get_name());
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        path += (path.empty() ? "" : " ") + *name;
    }
    return path;
}

// Ties a relative path to the directory the command was started in. If that directory cannot be
// read, the path is returned unchanged.
std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char buffer[4096];
    return getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) + "/" + path : path;
}

// CLI11 reports --help and --version by throwing as well, so these are sorted out by name first:
// they print to standard output and count as success. Real errors take one line on the error
// stream.
int ReportParseError(const CLI::App& app, const CLI::ParseError& error, const Streams& io) {
    const std::string name = error.get_name();
    if (name == "CallForHelp" || name == "CallForAllHelp") {
        io.out << app.help("", name == "CallForAllHelp" ? CLI::AppFormatMode::All : CLI::AppFormatMode::Normal);
        return kExitOk;
    }
    if (name == "CallForVersion") {
        io.out << "zeda-webapi " << error.what() << "\n";
        return kExitOk;
    }
    const std::string path = CommandPath(app);
    io.err << "zeda-webapi" << (path.empty() ? "" : " " + path) << ": " << error.what() << " (see zeda-webapi"
           << (path.empty() ? "" : " " + path) << " --help)\n";
    return kExitUsage;
}

}  // namespace

// Writes only the start of the line; the caller adds the reason and the newline, and returns the
// exit status itself.
std::ostream& Refuse(const Streams& io, const std::string& command) {
    return io.err << "zeda-webapi " << command << ": ";
}

// Sets LogText's byte limit to the text's own size, in place of its default.
std::string TableCell(const std::string& text) {
    common::LogTextOptions whole;
    whole.maxBytes = text.size();
    return common::LogText(text, whole);
}

// The node's address is the key, so the CLI::App must outlive the lookup by Find. Adding the same
// node again replaces its entry.
void CommandSet::Add(const CLI::App* command, std::string name, CommandNeeds needs, CommandWork work) {
    m_entries[command] = Entry{std::move(name), needs, std::move(work)};
}

const CommandSet::Entry* CommandSet::Find(const CLI::App* command) const {
    auto found = m_entries.find(command);
    return found == m_entries.end() ? nullptr : &found->second;
}

// fallthrough() has to come before the Declare calls, because a CLI11 subcommand copies that
// setting from its parent when it is added. Zero commands are allowed here so that RunCommandLine
// can decide what a line without one means.
void DeclareProgram(CLI::App& app, ProgramOptions& options, CommandSet& commands, const std::string& version) {
    app.name("zeda-webapi");
    app.description("Thumbnails of shared folders for the visitors of sharing links.");
    // The program's options stand anywhere on the line, before or after the command.
    app.fallthrough();
    app.require_subcommand(0, 1);
    // Given twice, the last one holds, as wrappers that add their own expect.
    app.add_option("--config", options.configPath,
                   "settings file (default: $ZEDA_CONFIG, else /etc/zeda-webapi/zeda-webapi.toml as root or "
                   "~/.config/zeda-webapi/zeda-webapi.toml, else the built-in defaults)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--data", options.dataDir, "data directory (store, thumbnail cache), over the configuration's")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--modules", options.modulesDir, "API modules folder, over the configuration's (serve and cgi)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (!version.empty()) {
        app.set_version_flag("--version", version);
    }
    DeclareServeCommands(app, options, commands);
    DeclareFolderCommands(app, commands);
    DeclareLinkCommands(app, commands);
    DeclareThumbsCommands(app, commands);
    DeclareStoreCommands(app, commands);
}

// The chosen path is written back into options for later use. Values from the command line are
// applied after the file is loaded, which is what lets them win over it. With no path chosen, the
// defaults stand and no file is read.
int LoadConfiguration(ProgramOptions& options, const CommandSet::Entry& /*command*/, const Streams& io) {
    cfg::Config config = cfg::DefaultConfig();
    options.configPath = cfg::ChooseConfigPath(options.configPath);
    std::string error;
    if (!options.configPath.empty() &&
        (!cfg::LoadConfigFile(options.configPath, config, error) || !cfg::CheckConfig(config, error))) {
        io.err << "zeda-webapi: " << error << "\n";
        return kExitUsage;
    }
    if (!options.dataDir.empty()) {
        config.dataDir = Absolute(options.dataDir);
    }
    if (!options.modulesDir.empty()) {
        config.modulesDir = Absolute(options.modulesDir);
    }
    cfg::InstallConfig(std::move(config));
    return kExitOk;
}

int RunCommandLine(const std::vector<std::string>& words, const Streams& io, const ConfigSetup& setup,
                   const std::string& version) {
    CLI::App app;
    ProgramOptions options;
    CommandSet commands;
    DeclareProgram(app, options, commands, version);
    const std::vector<std::string> read = LinkIdsAsArguments(words);
    std::vector<std::string> reversed(read.rbegin(), read.rend());  // CLI11 reads the vector from its end
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return ReportParseError(app, error, io);
    }
    const CLI::App* named = NamedCommand(app);
    // A web server starting the program through CGI names no command, and GATEWAY_INTERFACE in the
    // environment tells this case from a person who forgot one.
    if (named == &app && std::getenv("GATEWAY_INTERFACE") != nullptr) {
        named = app.get_subcommand("cgi");
    }
    const CommandSet::Entry* command = commands.Find(named);
    if (command == nullptr) {
        io.err << "zeda-webapi: no command given (see zeda-webapi --help)\n";
        return kExitUsage;
    }
    // Refused before setup runs, so a misplaced option is reported even when the settings file has
    // errors of its own.
    if (!options.modulesDir.empty() && !command->needs.modules) {
        Refuse(io, command->name) << "--modules does not apply here\n";
        return kExitUsage;
    }
    if (int status = setup(options, *command, io); status != kExitOk) {
        return status;
    }
    return command->work(io);
}

}  // namespace cli
