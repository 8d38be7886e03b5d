// zeda-webapi: the host's program. Reads the options common to every
// subcommand, loads and installs the configuration, and runs the subcommand.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/server/cgi_command.h"
#include "platform/cli/command.h"
#include "platform/cli/command_line.h"
#include "platform/server/serve_command.h"
#include "platform/cli/folder_commands.h"
#include "platform/cli/link_commands.h"
#include "platform/sharing/store_access.h"
#include "platform/cli/store_commands.h"
#include "platform/thumb/cache_warming.h"

namespace {

struct Subcommand {
    const char* name;
    srv::CommandFunc run;
    bool takesModules;  // --modules means something to it
    bool editsConfig;   // runs on the defaults while the named file does not exist yet
    bool readsFolders;  // needs the store's shared folders installed first
    const char* usage;
};

const Subcommand kSubcommands[] = {
    {"serve", srv::RunServeCommand, true, false, false,
     "serve [--listen ADDR:PORT] [--max-children N]   answer HTTP (default 127.0.0.1:8080)"},
    {"cgi", srv::RunCgiCommand, true, false, false,
     "cgi                                             answer one CGI request (the default under CGI)"},
    {"folder", sharing::RunFolderCommand, false, true, false,
     "folder add NAME DIR [--grant USER:ro|rw]... | folder list | folder remove NAME\n"
     "  folder grant NAME USER:ro|rw | folder revoke NAME USER"},
    {"link", sharing::RunLinkCommand, false, false, false,
     "link create --owner USER --path /FOLDER[/SUB] [--expires 7d|2027-01-31] [--password-stdin]\n"
     "  link list [--json] | link revoke ID | link passwd ID   (new password on standard input)"},
    {"thumbs", thumb::RunThumbsCommand, false, false, true,
     "thumbs warm /FOLDER[/SUB] [--jobs N] [--size NAME]... [--user NAME] | thumbs prune"},
    {"store", sharing::RunStoreCommand, false, false, false,
     "store migrate | store check                     bring the store to this program's schema; check it"},
};

void PrintUsage() {
    std::printf("usage: zeda-webapi [--config FILE] [--data DIR] [--modules DIR] SUBCOMMAND [OPTIONS]\n\n");
    for (const Subcommand& subcommand : kSubcommands) {
        std::printf("  %s\n", subcommand.usage);
    }
    std::printf(
        "\n  --config FILE   settings (default: $ZEDA_CONFIG, else the system's or user's file, else built-in)\n"
        "  --data DIR      data directory, over the configuration's\n"
        "  --modules DIR   API modules folder, over the configuration's\n"
        "  --help, --version\n");
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "zeda-webapi: %s\n", message.c_str());
    return srv::kExitUsage;
}

std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char buffer[4096];
    return getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) + "/" + path : path;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    const char* gateway = std::getenv("GATEWAY_INTERFACE");
    if (gateway != nullptr) {
        const char* query = std::getenv("QUERY_STRING");
        words = srv::WithoutSearchWords(words, query != nullptr ? query : "");
    }
    srv::CommandLine line;
    std::string error;
    if (!srv::ParseCommandLine(words, line, error)) {
        return Fail(error);
    }
    if (line.help) {
        PrintUsage();
        return srv::kExitOk;
    }
    if (line.version) {
        std::printf("zeda-webapi %s\n", ZEDA_VERSION);
        return srv::kExitOk;
    }
    if (line.subcommand.empty()) {
        if (gateway == nullptr) {
            return Fail("no subcommand given (see zeda-webapi --help)");
        }
        line.subcommand = "cgi";
    }
    const Subcommand* chosen = nullptr;
    for (const Subcommand& subcommand : kSubcommands) {
        if (line.subcommand == subcommand.name) {
            chosen = &subcommand;
        }
    }
    if (chosen == nullptr) {
        return Fail("unknown subcommand '" + line.subcommand + "' (see zeda-webapi --help)");
    }
    if (!line.modulesDir.empty() && !chosen->takesModules) {
        return Fail(std::string("--modules does not apply to ") + chosen->name);
    }

    cfg::Config config = cfg::DefaultConfig();
    std::string configPath = cfg::ChooseConfigPath(line.configPath);
    const bool firstEdit = chosen->editsConfig && !configPath.empty() && access(configPath.c_str(), F_OK) != 0;
    if (!configPath.empty() && !firstEdit && !cfg::LoadConfigFile(configPath, config, error)) {
        return Fail(error);
    }
    if (!line.dataDir.empty()) {
        config.dataDir = Absolute(line.dataDir);
    }
    if (!line.modulesDir.empty()) {
        config.modulesDir = Absolute(line.modulesDir);
    }
    cfg::InstallConfig(std::move(config));
    if (chosen->readsFolders) {
        std::unique_ptr<sharing::LinkStore> store = sharing::OpenStoreForCommand(std::cerr, error);
        if (!store) {
            std::fprintf(stderr, "zeda-webapi: %s\n", error.c_str());
            return srv::kExitFailure;
        }
    }

    srv::CommandContext context{configPath, line.args};
    return chosen->run(context);
}
