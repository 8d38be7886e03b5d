// What a reload of the configuration file changes: the settings that can
// change while serve runs are taken in; those that need a restart (where it
// listens, its data, modules and store, its service account) stay as they
// are, and are named.
#pragma once

#include <string>
#include <vector>

#include "platform/config/config.h"

namespace srv {

struct ReloadOutcome {
    bool loaded = false;
    std::vector<std::string> changed;       // keys whose new value is now in effect
    std::vector<std::string> needRestart;   // keys changed in the file, kept as they ran
    std::string error;                      // when not loaded
};

// What stands over the file's values, as at start: the command line's.
struct Overrides {
    std::string dataDir;
    std::string modulesDir;
};

// The file at path read over the defaults (and overrides) into next; next
// keeps running's values for what needs a restart, and running's shared
// folders.
ReloadOutcome ReloadSettings(const std::string& path, const Overrides& overrides, const cfg::Config& running,
                             cfg::Config& next);

// The one log line that says what a reload did.
std::string ReloadLine(const std::string& path, const ReloadOutcome& outcome);

}  // namespace srv
