// Runs a command line through zeda-webapi's tree in this process, on the
// configuration the test installed (no file is read).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/program.h"

namespace clitest {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

inline Outcome RunInstalled(const std::vector<std::string>& words, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const cli::Streams io{in, out, err};
    int status = cli::RunCommandLine(words, io, [](cli::ProgramOptions&, const cli::CommandSet::Entry&,
                                                   const cli::Streams&) { return cli::kExitOk; });
    return {status, out.str(), err.str()};
}

}  // namespace clitest
