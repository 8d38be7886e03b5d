// Writes zeda-webapi's manual page at build time: zeda-webapi-manpage VERSION FILE.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>

#include "platform/cli/man_page.h"
#include "platform/cli/program.h"

// Takes the declarations from the same DeclareProgram that the real program calls, so page and
// --help agree; no command is run.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zeda-webapi-manpage VERSION FILE\n";
        return 2;
    }
    CLI::App app;
    cli::ProgramOptions options;
    cli::CommandSet commands;
    cli::DeclareProgram(app, options, commands, argv[1]);
    std::ofstream out(argv[2], std::ios::trunc);
    out << cli::ManPage(app, argv[1]);
    // Closing flushes the buffer, so a write that fails only then still leads to exit status 1.
    out.close();
    return out ? 0 : 1;
}
