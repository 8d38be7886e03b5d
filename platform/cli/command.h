// What every subcommand of zeda-webapi is given once the options common to
// all of them (--config, --data, --modules) are read and the configuration
// is loaded and installed.
#pragma once

#include <string>
#include <vector>

#include "platform/config/config.h"

namespace srv {

// Exit statuses of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;  // bad options or configuration: one clear line on stderr

struct CommandContext {
    std::string configPath;         // the file read, empty when defaults only
    std::vector<std::string> args;  // what follows the subcommand's name, common options removed
};

using CommandFunc = int (*)(CommandContext& context);

}  // namespace srv
