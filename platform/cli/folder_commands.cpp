#include "platform/cli/folder_commands.h"

#include <pwd.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/status.h"
#include "platform/sharing/store_access.h"
#include "platform/webfm/utf8.h"

namespace cli {
namespace {

using common::Status;
using common::StatusCode;
using sharing::LinkStore;

bool UserExists(const std::string& name) {
    return !name.empty() && getpwnam(name.c_str()) != nullptr;
}

struct Grant {
    std::string user;
    cfg::Access access = cfg::Access::None;
};

// "USER:ro" or "USER:rw"; nullopt for anything else.
std::optional<Grant> ParseGrant(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return std::nullopt;
    }
    std::optional<cfg::Access> access = cfg::ParseAccess(text.substr(colon + 1));
    if (!access || *access == cfg::Access::None) {
        return std::nullopt;
    }
    return Grant{text.substr(0, colon), *access};
}

CLI::Validator GrantCheck() {
    return CLI::Validator(
        [](std::string& text) {
            return ParseGrant(text) ? std::string() : "grant '" + text + "' is not USER:ro or USER:rw";
        },
        "USER:ro|rw");
}

// The grants, each to an account of this system; the refusal on io.err.
std::optional<std::vector<Grant>> GrantsOf(const char* command, const std::vector<std::string>& texts,
                                           const Streams& io) {
    std::vector<Grant> grants;
    for (const std::string& text : texts) {
        Grant grant = ParseGrant(text).value_or(Grant{});
        if (!UserExists(grant.user)) {
            Refuse(io, std::string("folder ") + command) << "no such user '" << grant.user << "'\n";
            return std::nullopt;
        }
        grants.push_back(grant);
    }
    return grants;
}

int Report(const char* command, const Status& change, const std::string& folder, const Streams& io) {
    const std::string name = std::string("folder ") + command;
    switch (change.Code()) {
        case StatusCode::kOk:
            return kExitOk;
        case StatusCode::kExists:
            Refuse(io, name) << "folder '" << folder << "' exists already\n";
            break;
        case StatusCode::kNotFound:
            Refuse(io, name) << "no folder '" << folder << "'\n";
            break;
        case StatusCode::kRefused:
        case StatusCode::kFailed:
            Refuse(io, name) << change.Message() << "\n";
            break;
    }
    return kExitFailure;
}

std::unique_ptr<LinkStore> OpenStore(const char* command, const Streams& io) {
    std::string error;
    std::unique_ptr<LinkStore> store = sharing::OpenStoreForCommand(io.err, error);
    if (!store) {
        Refuse(io, std::string("folder ") + command) << error << "\n";
    }
    return store;
}

struct AddOptions {
    std::string name;
    std::string directory;
    std::vector<std::string> grants;
};

int Add(const AddOptions& options, const Streams& io) {
    cfg::SharedFolder folder;
    folder.name = options.name;
    char resolved[PATH_MAX];
    struct stat info {};
    if (realpath(options.directory.c_str(), resolved) == nullptr || stat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
        Refuse(io, "folder add") << "'" << options.directory << "' is not a directory\n";
        return kExitFailure;
    }
    folder.directory = resolved;
    // Names are text in the store, and PostgreSQL holds only UTF-8: a name
    // that would come back as something else is refused rather than changed.
    if (!wfm::IsValidUtf8(folder.name) || !wfm::IsValidUtf8(folder.directory)) {
        Refuse(io, "folder add") << "the folder's name or directory is not UTF-8\n";
        return kExitFailure;
    }
    std::optional<std::vector<Grant>> grants = GrantsOf("add", options.grants, io);
    if (!grants) {
        return kExitFailure;
    }
    for (const Grant& grant : *grants) {
        folder.users[grant.user] = grant.access;
    }
    std::unique_ptr<LinkStore> store = OpenStore("add", io);
    if (!store) {
        return kExitFailure;
    }
    if (int status = Report("add", store->AddFolder(folder), folder.name, io); status != kExitOk) {
        return status;
    }
    io.out << "added folder " << folder.name << " -> " << folder.directory << "\n";
    return kExitOk;
}

int List(const Streams& io) {
    std::string error;
    std::unique_ptr<LinkStore> store = sharing::OpenStoreToRead(error);
    if (!store) {
        Refuse(io, "folder list") << error << "\n";
        return kExitFailure;
    }
    for (const cfg::SharedFolder& folder : cfg::CurrentConfig().folders) {
        io.out << TableCell(folder.name) << "\t" << TableCell(folder.directory);
        for (const auto& [user, access] : folder.users) {
            io.out << "\t" << TableCell(user) << ":" << cfg::AccessName(access);
        }
        io.out << "\n";
    }
    return kExitOk;
}

int Remove(const std::string& name, const Streams& io) {
    std::unique_ptr<LinkStore> store = OpenStore("remove", io);
    if (!store) {
        return kExitFailure;
    }
    Status removed = store->RemoveFolder(name);
    if (removed.Code() == StatusCode::kFailed && sharing::GiveBackReserve(io.err)) {
        removed = store->RemoveFolder(name);
    }
    if (int status = Report("remove", removed, name, io); status != kExitOk) {
        return status;
    }
    io.out << "removed folder " << name << "; its links are refused from the next request on\n";
    return kExitOk;
}

int GrantAccess(const std::string& name, const std::string& text, const Streams& io) {
    std::optional<std::vector<Grant>> grants = GrantsOf("grant", {text}, io);
    if (!grants) {
        return kExitFailure;
    }
    const Grant& grant = grants->front();
    std::unique_ptr<LinkStore> store = OpenStore("grant", io);
    if (!store) {
        return kExitFailure;
    }
    int status = Report("grant", store->SetGrant(name, grant.user, grant.access), name, io);
    if (status == kExitOk) {
        io.out << "granted " << grant.user << ":" << cfg::AccessName(grant.access) << " on " << name << "\n";
    }
    return status;
}

int RevokeAccess(const std::string& name, const std::string& user, const Streams& io) {
    std::unique_ptr<LinkStore> store = OpenStore("revoke", io);
    if (!store) {
        return kExitFailure;
    }
    const std::vector<cfg::SharedFolder>& folders = cfg::CurrentConfig().folders;
    bool exists = std::any_of(folders.begin(), folders.end(),
                              [&](const cfg::SharedFolder& folder) { return folder.name == name; });
    if (!exists) {
        return Report("revoke", Status::NotFound(), name, io);
    }
    Status change = store->SetGrant(name, user, cfg::Access::None);
    if (change.Code() == StatusCode::kFailed && sharing::GiveBackReserve(io.err)) {
        change = store->SetGrant(name, user, cfg::Access::None);
    }
    if (change.Code() == StatusCode::kNotFound) {
        Refuse(io, "folder revoke") << "folder '" << name << "' grants '" << user << "' nothing\n";
        return kExitFailure;
    }
    if (int status = Report("revoke", change, name, io); status != kExitOk) {
        return status;
    }
    io.out << "revoked " << user << " on " << name << "; their links there are refused from the next request on\n";
    return kExitOk;
}

CLI::Validator FolderNameCheck() {
    return CLI::Validator(
        [](std::string& name) {
            return cfg::IsValidFolderName(name) ? std::string() : "'" + name + "' is not a usable folder name";
        },
        "NAME");
}


}  // namespace

void DeclareFolderCommands(CLI::App& root, CommandSet& commands) {
    CLI::App* folder = root.add_subcommand("folder", "the shared folders and who may share from them");
    folder->require_subcommand(1);

    auto add = std::make_shared<AddOptions>();
    CLI::App* addCommand = folder->add_subcommand("add", "share a directory under a name");
    addCommand->add_option("NAME", add->name, "the first component of the request paths of its files")
        ->required()
        ->check(FolderNameCheck());
    addCommand->add_option("DIR", add->directory, "the directory")->required();
    addCommand->add_option("--grant", add->grants, "a user who may share from it, read-only or read-write (repeatable)")
        ->check(GrantCheck());
    commands.Add(addCommand, "folder add", {}, [add](const Streams& io) { return Add(*add, io); });

    CLI::App* list = folder->add_subcommand("list", "each shared folder, its directory and its grants");
    commands.Add(list, "folder list", {}, [](const Streams& io) { return List(io); });

    auto removeName = std::make_shared<std::string>();
    CLI::App* remove = folder->add_subcommand("remove", "stop sharing a folder; its links are refused");
    remove->add_option("NAME", *removeName, "the shared folder")->required();
    commands.Add(remove, "folder remove", {},
                 [removeName](const Streams& io) { return Remove(*removeName, io); });

    auto grant = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App* grantCommand = folder->add_subcommand("grant", "grant a user access, or change a grant");
    grantCommand->add_option("NAME", grant->first, "the shared folder")->required();
    grantCommand->add_option("GRANT", grant->second, "USER:ro or USER:rw")->required()->check(GrantCheck());
    commands.Add(grantCommand, "folder grant", {},
                 [grant](const Streams& io) { return GrantAccess(grant->first, grant->second, io); });

    auto revoke = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App* revokeCommand =
        folder->add_subcommand("revoke", "take a user's grant away; their links there are refused");
    revokeCommand->add_option("NAME", revoke->first, "the shared folder")->required();
    revokeCommand->add_option("USER", revoke->second, "the user")->required();
    commands.Add(revokeCommand, "folder revoke", {},
                 [revoke](const Streams& io) { return RevokeAccess(revoke->first, revoke->second, io); });
}

}  // namespace cli
