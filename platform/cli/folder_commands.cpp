#include "platform/cli/folder_commands.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webfm/utf8.h"
#include "platform/sharing/store_access.h"

namespace sharing {
namespace {

constexpr const char* kUsage =
    "usage: zeda-webapi folder add NAME DIR [--grant USER:ro|rw]... | folder list | folder remove NAME | "
    "folder grant NAME USER:ro|rw | folder revoke NAME USER";

struct Streams {
    std::ostream& out;
    std::ostream& err;
};

int Usage(const Streams& io) {
    io.err << kUsage << "\n";
    return srv::kExitUsage;
}

bool UserExists(const std::string& name) {
    return !name.empty() && getpwnam(name.c_str()) != nullptr;
}

struct Grant {
    std::string user;
    cfg::Access access = cfg::Access::None;
};

// "USER:ro" or "USER:rw", the user an account of this system; the refusal
// on io.err with its exit status in status.
std::optional<Grant> ParseGrant(const char* command, const std::string& text, const Streams& io, int& status) {
    size_t colon = text.rfind(':');
    Grant grant;
    grant.user = text.substr(0, colon == std::string::npos ? 0 : colon);
    std::optional<cfg::Access> access =
        cfg::ParseAccess(colon == std::string::npos ? std::string() : text.substr(colon + 1));
    if (!access || *access == cfg::Access::None || grant.user.empty()) {
        io.err << "folder " << command << ": grant '" << text << "' is not USER:ro or USER:rw\n";
        status = srv::kExitUsage;
        return std::nullopt;
    }
    if (!UserExists(grant.user)) {
        io.err << "folder " << command << ": no such user '" << grant.user << "'\n";
        status = srv::kExitFailure;
        return std::nullopt;
    }
    grant.access = *access;
    return grant;
}

int Report(const char* command, Change change, const std::string& folder, const std::string& error,
           const Streams& io) {
    switch (change) {
        case Change::Done:
            return srv::kExitOk;
        case Change::Exists:
            io.err << "folder " << command << ": folder '" << folder << "' exists already\n";
            break;
        case Change::Missing:
            io.err << "folder " << command << ": no folder '" << folder << "'\n";
            break;
        case Change::Error:
            io.err << "folder " << command << ": " << error << "\n";
            break;
    }
    return srv::kExitFailure;
}

int Add(const std::vector<std::string>& args, LinkStore& store, const Streams& io) {
    if (args.size() < 3) {
        return Usage(io);
    }
    cfg::SharedFolder folder;
    folder.name = args[1];
    if (!cfg::IsValidFolderName(folder.name)) {
        io.err << "folder add: '" << folder.name << "' is not a usable folder name\n";
        return srv::kExitUsage;
    }
    char resolved[PATH_MAX];
    struct stat info {};
    if (realpath(args[2].c_str(), resolved) == nullptr || stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
        io.err << "folder add: '" << args[2] << "' is not a directory\n";
        return srv::kExitFailure;
    }
    folder.directory = resolved;
    // Names are text in the store, and PostgreSQL holds only UTF-8: a name
    // that would come back as something else is refused rather than changed.
    if (!wfm::IsValidUtf8(folder.name) || !wfm::IsValidUtf8(folder.directory)) {
        io.err << "folder add: the folder's name or directory is not UTF-8\n";
        return srv::kExitFailure;
    }
    for (size_t i = 3; i < args.size(); ++i) {
        if (args[i] != "--grant" || i + 1 == args.size()) {
            return Usage(io);
        }
        int status = srv::kExitOk;
        std::optional<Grant> grant = ParseGrant("add", args[++i], io, status);
        if (!grant) {
            return status;
        }
        folder.users[grant->user] = grant->access;
    }
    std::string error;
    if (int status = Report("add", store.AddFolder(folder, error), folder.name, error, io); status != srv::kExitOk) {
        return status;
    }
    io.out << "added folder " << folder.name << " -> " << folder.directory << "\n";
    return srv::kExitOk;
}

int List(LinkStore& store, const Streams& io) {
    std::vector<cfg::SharedFolder> folders;
    int64_t generation = 0;
    std::string error;
    if (!store.ReadFolders(folders, generation, error)) {
        io.err << "folder list: " << error << "\n";
        return srv::kExitFailure;
    }
    for (const cfg::SharedFolder& folder : folders) {
        io.out << folder.name << "\t" << folder.directory;
        for (const auto& [user, access] : folder.users) {
            io.out << "\t" << user << ":" << cfg::AccessName(access);
        }
        io.out << "\n";
    }
    return srv::kExitOk;
}

int Remove(const std::vector<std::string>& args, LinkStore& store, const Streams& io) {
    if (args.size() != 2) {
        return Usage(io);
    }
    std::string error;
    Change removed = store.RemoveFolder(args[1], error);
    if (removed == Change::Error && GiveBackReserve(io.err)) {
        removed = store.RemoveFolder(args[1], error);
    }
    if (int status = Report("remove", removed, args[1], error, io); status != srv::kExitOk) {
        return status;
    }
    io.out << "removed folder " << args[1] << "; its links are refused from the next request on\n";
    return srv::kExitOk;
}

int GrantAccess(const std::vector<std::string>& args, LinkStore& store, const Streams& io) {
    if (args.size() != 3) {
        return Usage(io);
    }
    int status = srv::kExitOk;
    std::optional<Grant> grant = ParseGrant("grant", args[2], io, status);
    if (!grant) {
        return status;
    }
    std::string error;
    status = Report("grant", store.SetGrant(args[1], grant->user, grant->access, error), args[1], error, io);
    if (status == srv::kExitOk) {
        io.out << "granted " << grant->user << ":" << cfg::AccessName(grant->access) << " on " << args[1] << "\n";
    }
    return status;
}

int RevokeAccess(const std::vector<std::string>& args, LinkStore& store, const Streams& io) {
    if (args.size() != 3) {
        return Usage(io);
    }
    std::string error;
    std::vector<cfg::SharedFolder> folders;
    int64_t generation = 0;
    if (!store.ReadFolders(folders, generation, error)) {
        io.err << "folder revoke: " << error << "\n";
        return srv::kExitFailure;
    }
    bool exists = std::any_of(folders.begin(), folders.end(),
                              [&](const cfg::SharedFolder& folder) { return folder.name == args[1]; });
    if (!exists) {
        return Report("revoke", Change::Missing, args[1], error, io);
    }
    Change change = store.SetGrant(args[1], args[2], cfg::Access::None, error);
    if (change == Change::Error && GiveBackReserve(io.err)) {
        change = store.SetGrant(args[1], args[2], cfg::Access::None, error);
    }
    if (change == Change::Missing) {
        io.err << "folder revoke: folder '" << args[1] << "' grants '" << args[2] << "' nothing\n";
        return srv::kExitFailure;
    }
    if (int status = Report("revoke", change, args[1], error, io); status != srv::kExitOk) {
        return status;
    }
    io.out << "revoked " << args[2] << " on " << args[1] << "; their links there are refused from the next request on\n";
    return srv::kExitOk;
}

}  // namespace

int RunFolderCommand(srv::CommandContext& context, std::ostream& out, std::ostream& err) {
    const Streams io{out, err};
    const std::vector<std::string>& args = context.args;
    const std::string verb = args.empty() ? std::string() : args[0];
    if (verb != "add" && verb != "list" && verb != "remove" && verb != "grant" && verb != "revoke") {
        return Usage(io);
    }
    if (verb == "list" && args.size() != 1) {
        return Usage(io);
    }
    std::string error;
    std::unique_ptr<LinkStore> store = OpenStoreForCommand(err, error);
    if (!store) {
        err << "folder " << verb << ": " << error << "\n";
        return srv::kExitFailure;
    }
    if (verb == "add") {
        return Add(args, *store, io);
    }
    if (verb == "remove") {
        return Remove(args, *store, io);
    }
    if (verb == "grant") {
        return GrantAccess(args, *store, io);
    }
    if (verb == "revoke") {
        return RevokeAccess(args, *store, io);
    }
    return List(*store, io);
}

int RunFolderCommand(srv::CommandContext& context) {
    return RunFolderCommand(context, std::cout, std::cerr);
}

}  // namespace sharing
