// The exit statuses of zeda-webapi, the same for every subcommand.
#pragma once

namespace zeda {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;  // bad options or configuration: one clear line on stderr

}  // namespace zeda
