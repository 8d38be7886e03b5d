#include "folder_command.h"
#include "platform/common/make_directories.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "config.h"

namespace cfg {
namespace {

constexpr const char* kUsage =
    "usage: zeda-webapi folder add NAME DIR [--grant USER:ro|rw]... | folder list | folder remove NAME";

struct ConfigFile {
    std::string path;
    Config config;
};

bool UserExists(const std::string& name) {
    return !name.empty() && getpwnam(name.c_str()) != nullptr;
}

bool LoadForEdit(const srv::CommandContext& context, ConfigFile& file, std::string& error) {
    file.path = ChooseConfigPath(context.configPath);
    if (file.path.empty()) {
        file.path = DefaultConfigWritePath();
    }
    file.config = DefaultConfig();
    struct stat info {};
    if (stat(file.path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = file.path + ": " + std::strerror(errno);
        return false;
    }
    // The file itself, not the installed configuration, so that options of
    // this run (--data and the like) are not written into it.
    return LoadConfigFile(file.path, file.config, error);
}

bool Save(const ConfigFile& file, std::string& error) {
    return common::MakeParentDirectories(file.path, error) && SaveConfigFile(file.config, file.path, error);
}

int Add(const std::vector<std::string>& args, ConfigFile& file, std::ostream& out, std::ostream& err) {
    if (args.size() < 3) {
        err << kUsage << "\n";
        return srv::kExitUsage;
    }
    SharedFolder folder;
    folder.name = args[1];
    if (!IsValidFolderName(folder.name)) {
        err << "folder add: '" << folder.name << "' is not a usable folder name\n";
        return srv::kExitUsage;
    }
    if (file.config.FindFolder(folder.name) != nullptr) {
        err << "folder add: folder '" << folder.name << "' exists already in " << file.path << "\n";
        return srv::kExitFailure;
    }
    char resolved[PATH_MAX];
    struct stat info {};
    if (realpath(args[2].c_str(), resolved) == nullptr || stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
        err << "folder add: '" << args[2] << "' is not a directory\n";
        return srv::kExitFailure;
    }
    folder.directory = resolved;
    for (size_t i = 3; i < args.size(); ++i) {
        if (args[i] != "--grant" || i + 1 == args.size()) {
            err << kUsage << "\n";
            return srv::kExitUsage;
        }
        const std::string& grant = args[++i];
        size_t colon = grant.rfind(':');
        std::string user = grant.substr(0, colon == std::string::npos ? 0 : colon);
        std::string level = colon == std::string::npos ? std::string() : grant.substr(colon + 1);
        std::optional<Access> access = ParseAccess(level);
        if (!access || *access == Access::None) {
            err << "folder add: grant '" << grant << "' is not USER:ro or USER:rw\n";
            return srv::kExitUsage;
        }
        if (!UserExists(user)) {
            err << "folder add: no such user '" << user << "'\n";
            return srv::kExitFailure;
        }
        folder.users[user] = *access;
    }
    file.config.folders.push_back(folder);
    std::string error;
    if (!Save(file, error)) {
        err << "folder add: " << error << "\n";
        return srv::kExitFailure;
    }
    out << "added folder " << folder.name << " -> " << folder.directory << " in " << file.path << "\n";
    return srv::kExitOk;
}

int List(const ConfigFile& file, std::ostream& out) {
    for (const SharedFolder& folder : file.config.folders) {
        out << folder.name << "\t" << folder.directory;
        for (const auto& [user, access] : folder.users) {
            out << "\t" << user << ":" << AccessName(access);
        }
        out << "\n";
    }
    return srv::kExitOk;
}

int Remove(const std::vector<std::string>& args, ConfigFile& file, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        err << kUsage << "\n";
        return srv::kExitUsage;
    }
    std::vector<SharedFolder>& folders = file.config.folders;
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if (it->name == args[1]) {
            folders.erase(it);
            std::string error;
            if (!Save(file, error)) {
                err << "folder remove: " << error << "\n";
                return srv::kExitFailure;
            }
            out << "removed folder " << args[1] << " from " << file.path << "\n";
            return srv::kExitOk;
        }
    }
    err << "folder remove: no folder '" << args[1] << "' in " << file.path << "\n";
    return srv::kExitFailure;
}

}  // namespace

int RunFolderCommand(srv::CommandContext& context, std::ostream& out, std::ostream& err) {
    const std::vector<std::string>& args = context.args;
    if (args.empty() || (args[0] != "add" && args[0] != "list" && args[0] != "remove") ||
        (args[0] == "list" && args.size() != 1)) {
        err << kUsage << "\n";
        return srv::kExitUsage;
    }
    ConfigFile file;
    std::string error;
    if (!LoadForEdit(context, file, error)) {
        err << error << "\n";
        return srv::kExitUsage;
    }
    if (args[0] == "add") {
        return Add(args, file, out, err);
    }
    if (args[0] == "remove") {
        return Remove(args, file, out, err);
    }
    return List(file, out);
}

int RunFolderCommand(srv::CommandContext& context) {
    return RunFolderCommand(context, std::cout, std::cerr);
}

}  // namespace cfg
