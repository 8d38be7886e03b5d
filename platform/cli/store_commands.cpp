#include "platform/cli/store_commands.h"

#include <iostream>
#include <string>

#include "platform/sharing/store_access.h"

namespace sharing {

int RunStoreCommand(srv::CommandContext& context, std::ostream& out, std::ostream& err) {
    const std::vector<std::string>& args = context.args;
    if (args.size() != 1 || (args[0] != "migrate" && args[0] != "check")) {
        err << "usage: zeda-webapi store migrate | store check\n";
        return srv::kExitUsage;
    }
    std::string error;
    if (args[0] == "migrate") {
        int64_t migratedFrom = 0;
        if (!LinkStore::Migrate(cfg::CurrentConfig(), migratedFrom, error)) {
            err << "store migrate: " << error << "\n";
            return srv::kExitFailure;
        }
        if (migratedFrom == kSchemaVersion) {
            out << "the store is at schema " << kSchemaVersion << " already\n";
        } else {
            out << "migrated the store from schema " << migratedFrom << " to " << kSchemaVersion << "\n";
        }
    }
    if (!CheckStoreAtStart(err, error)) {
        err << "store " << args[0] << ": " << error << "\n";
        return srv::kExitFailure;
    }
    if (args[0] == "check") {
        out << "the store is at schema " << kSchemaVersion << " and passes its integrity check\n";
    }
    return srv::kExitOk;
}

int RunStoreCommand(srv::CommandContext& context) {
    return RunStoreCommand(context, std::cout, std::cerr);
}

}  // namespace sharing
