#include "platform/cli/serve_commands.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "platform/cli/option_checks.h"
#include "platform/server/cgi_command.h"
#include "platform/server/serve_command.h"

namespace cli {

void DeclareServeCommands(CLI::App& root, const ProgramOptions& program, CommandSet& commands) {
    auto options = std::make_shared<srv::ServeOptions>();
    CLI::App* serve = root.add_subcommand("serve", "answer HTTP: the web API and the share page");
    serve->add_option("--listen", options->listen, "ADDRESS:PORT to listen on (port 0: any free one)")
        ->default_str("server.listen, 127.0.0.1:8080")
        ->check(ListenAddressCheck());
    serve->add_option("--max-children", options->maxChildren, "most worker processes at once")
        ->default_str("server.max_children, twice the cores")
        ->check(CLI::Range(1, 4096));
    commands.Add(serve, "serve", CommandNeeds{true}, [options, &program](const Streams&) {
        options->configPath = program.configPath;
        return srv::RunServeCommand(*options);
    });

    CLI::App* cgi = root.add_subcommand(
        "cgi", "answer one request by CGI from a web server (the command when GATEWAY_INTERFACE is set)");
    commands.Add(cgi, "cgi", CommandNeeds{true}, [](const Streams&) { return srv::RunCgiCommand(); });
}

}  // namespace cli
