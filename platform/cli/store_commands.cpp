#include "platform/cli/store_commands.h"

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>

#include "platform/sharing/store_access.h"

namespace cli {
namespace {

int Migrate(const Streams& io) {
    std::string error;
    int64_t migratedFrom = 0;
    if (!sharing::LinkStore::Migrate(cfg::CurrentConfig(), migratedFrom, error)) {
        Refuse(io, "store migrate") << error << "\n";
        return kExitFailure;
    }
    if (migratedFrom == sharing::kSchemaVersion) {
        io.out << "the store is at schema " << sharing::kSchemaVersion << " already\n";
    } else {
        io.out << "migrated the store from schema " << migratedFrom << " to " << sharing::kSchemaVersion << "\n";
    }
    if (!sharing::CheckStoreAtStart(io.err, error)) {
        Refuse(io, "store migrate") << error << "\n";
        return kExitFailure;
    }
    return kExitOk;
}

int Check(const Streams& io) {
    std::string error;
    // A check makes nothing: a store that is not there, or not at this
    // program's schema, is what it reports.
    if (!sharing::CheckStoreToRead(io.err, error)) {
        Refuse(io, "store check") << error << "\n";
        return kExitFailure;
    }
    io.out << "the store is at schema " << sharing::kSchemaVersion << " and passes its integrity check\n";
    return kExitOk;
}

}  // namespace

void DeclareStoreCommands(CLI::App& root, CommandSet& commands) {
    CLI::App* store = root.add_subcommand("store", "the store of folders, grants, links and sessions");
    store->require_subcommand(1);
    CLI::App* migrate = store->add_subcommand("migrate", "bring the store to this program's schema");
    commands.Add(migrate, "store migrate", {}, Migrate);
    CLI::App* check = store->add_subcommand("check", "the checks serve makes before it listens");
    commands.Add(check, "store check", {}, Check);
}

}  // namespace cli
