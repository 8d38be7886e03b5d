// zeda-webapi: the host's program. Reads the command line, loads and
// installs the configuration, and runs the command it names.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/cli/command_line.h"
#include "platform/cli/program.h"
#include "platform/common/log.h"

int main(int argc, char** argv) {
    common::ChooseLogSink();
    std::vector<std::string> words(argv + 1, argv + argc);
    if (std::getenv("GATEWAY_INTERFACE") != nullptr) {
        const char* query = std::getenv("QUERY_STRING");
        words = cli::WithoutSearchWords(words, query != nullptr ? query : "");
    }
    const cli::Streams io{std::cin, std::cout, std::cerr};
    return cli::RunCommandLine(words, io, cli::LoadConfiguration, ZEDA_VERSION);
}
