#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>
#include <type_traits>

#include <toml++/toml.h>

#include "platform/common/full_io.h"
#include "platform/common/log_text.h"
#include "platform/common/unique_fd.h"
#include "platform/config/config_checks.h"

namespace cfg {
namespace {

struct ConfigState {
    Config config = DefaultConfig();
};

ConfigState& State() {
    static ConfigState state;
    return state;
}

std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/tmp";
}

std::string ExecutableDirectory() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return ".";
    }
    std::string path(buffer, static_cast<size_t>(length));
    return path.substr(0, path.find_last_of('/'));
}

std::string Quote(const std::string& text) {
    std::ostringstream out;
    out << toml::value<std::string>(text);
    return out.str();
}

std::string TomlText(const std::string& value) {
    return Quote(value);
}

std::string TomlText(const std::vector<std::string>& values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        list += (i == 0 ? "" : ", ") + Quote(values[i]);
    }
    return list + "]";
}

template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
std::string TomlText(Int value) {
    return std::to_string(value);
}

// What a key's value reads as in a Config, and how a saved file writes it.
using Written = std::function<std::optional<std::string>(const Config& config, const Config& defaults)>;

// A value that differs from the default's, as TOML; a key at its default
// is left out of a saved file, so that it follows the default.
template <typename Get>
Written WhenChanged(Get get) {
    return [get](const Config& config, const Config& defaults) -> std::optional<std::string> {
        if (get(config) == get(defaults)) {
            return std::nullopt;
        }
        return TomlText(get(config));
    };
}

// One key of the file: where it sits, how a value is taken into a Config
// and how a saved file writes it back. The setter answers false with a
// reason when the value is unusable. Saved files write the keys in this
// order, each section's keys together.
struct KeyRule {
    const char* path;
    std::function<bool(const toml::node&, Config&, std::string&)> set;
    Written written;
};

template <typename Int, typename Section>
KeyRule IntKeyIn(const char* path, Section Config::*section, Int Section::*field, int64_t min, int64_t max) {
    return {path, [=](const toml::node& node, Config& config, std::string& why) {
                auto value = node.value_exact<int64_t>();
                if (!value) {
                    why = "must be an integer";
                    return false;
                }
                if (*value < min || *value > max) {
                    why = "must be between " + std::to_string(min) + " and " + std::to_string(max);
                    return false;
                }
                (config.*section).*field = static_cast<Int>(*value);
                return true;
            },
            WhenChanged([=](const Config& config) { return (config.*section).*field; })};
}

KeyRule StringKey(const char* path, std::string Config::*field, bool absolutePath,
                  Written written = nullptr) {
    if (!written) {
        written = WhenChanged([=](const Config& config) { return config.*field; });
    }
    return {path, [=](const toml::node& node, Config& config, std::string& why) {
                auto value = node.value_exact<std::string>();
                if (!value) {
                    why = "must be a string";
                    return false;
                }
                if (absolutePath && (value->empty() || (*value)[0] != '/')) {
                    why = "must be an absolute path";
                    return false;
                }
                config.*field = *value;
                return true;
            },
            written};
}

// The file's listen address: what ParseHostPort reads, on a port of its own
// (0, any free port, is for the command line's tests only).
bool ValidListen(const std::string& text) {
    std::string host;
    int port = 0;
    return ParseHostPort(text, host, port) && port > 0;
}

bool ValidAddress(const std::string& text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

KeyRule AddressListKey(const char* path, std::vector<std::string> ServerSettings::*field) {
    return {path, [=](const toml::node& node, Config& config, std::string& why) {
                const toml::array* list = node.as_array();
                std::vector<std::string> addresses;
                for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
                    auto value = list->get(i)->value_exact<std::string>();
                    if (!value || !ValidAddress(*value)) {
                        break;
                    }
                    addresses.push_back(*value);
                }
                if (list == nullptr || addresses.size() != list->size()) {
                    why = "must be a list of IP addresses";
                    return false;
                }
                config.server.*field = std::move(addresses);
                return true;
            },
            WhenChanged([=](const Config& config) { return config.server.*field; })};
}

std::vector<KeyRule> KeyRules() {
    constexpr int64_t kMaxInt = INT32_MAX;
    constexpr int64_t kMaxBytes = INT64_MAX / 4;
    std::vector<KeyRule> rules = {
        // Always written: its default depends on who runs the program, and a
        // different data directory would lose every link.
        StringKey("data_dir", &Config::dataDir, true,
                  [](const Config& config, const Config&) { return std::optional<std::string>(Quote(config.dataDir)); }),
        StringKey("modules_dir", &Config::modulesDir, true),
        StringKey("homes_dir", &Config::homesDir, true),
        StringKey("public_url", &Config::publicUrl, false),
        {"min_uid",
         [](const toml::node& node, Config& config, std::string& why) {
             auto value = node.value_exact<int64_t>();
             if (!value || *value < 1 || *value > kMaxInt) {
                 why = "must be an integer from 1 (root is never a link owner)";
                 return false;
             }
             config.minUid = static_cast<int>(*value);
             return true;
         },
         WhenChanged([](const Config& config) { return config.minUid; })},
        {"server.listen",
         [](const toml::node& node, Config& config, std::string& why) {
             auto value = node.value_exact<std::string>();
             if (!value || !ValidListen(*value)) {
                 why = "must be ADDRESS:PORT";
                 return false;
             }
             config.server.listen = *value;
             return true;
         },
         WhenChanged([](const Config& config) { return config.server.listen; })},
        {"server.user",
         [](const toml::node& node, Config& config, std::string& why) {
             auto value = node.value_exact<std::string>();
             if (!value || value->empty() || value->find_first_of(":/\n") != std::string::npos) {
                 why = "must be a user name";
                 return false;
             }
             config.server.user = *value;
             return true;
         },
         WhenChanged([](const Config& config) { return config.server.user; })},
        IntKeyIn("server.fronts", &Config::server, &ServerSettings::fronts, 0, 256),
        IntKeyIn("server.max_children", &Config::server, &ServerSettings::maxChildren, 0, 4096),
        IntKeyIn("server.prefork", &Config::server, &ServerSettings::prefork, 0, 256),
        IntKeyIn("server.request_timeout_s", &Config::server, &ServerSettings::requestTimeoutSeconds, 1, 3600),
        IntKeyIn("server.worker_requests", &Config::server, &ServerSettings::workerRequests, 1, 1000000),
        IntKeyIn("server.worker_idle_s", &Config::server, &ServerSettings::workerIdleSeconds, 1, 86400),
        IntKeyIn("server.idle_workers_per_owner", &Config::server, &ServerSettings::idleWorkersPerOwner, 0, 4096),
        IntKeyIn("server.idle_workers", &Config::server, &ServerSettings::idleWorkers, 0, 4096),
        IntKeyIn("server.worker_max_age_s", &Config::server, &ServerSettings::workerMaxAgeSeconds, 1, 86400),
        IntKeyIn("server.header_timeout_s", &Config::server, &ServerSettings::headerTimeoutSeconds, 1, 3600),
        IntKeyIn("server.body_timeout_s", &Config::server, &ServerSettings::bodyTimeoutSeconds, 1, 3600),
        IntKeyIn("server.keepalive_timeout_s", &Config::server, &ServerSettings::keepaliveTimeoutSeconds, 1, 3600),
        IntKeyIn("server.write_timeout_s", &Config::server, &ServerSettings::writeTimeoutSeconds, 1, 3600),
        IntKeyIn("server.max_connections", &Config::server, &ServerSettings::maxConnections, 1, 1000000),
        IntKeyIn("server.max_connections_per_address", &Config::server, &ServerSettings::maxConnectionsPerAddress, 1,
                 1000000),
        IntKeyIn("server.max_request_line_bytes", &Config::server, &ServerSettings::maxRequestLineBytes, 256,
                 1 << 20),
        IntKeyIn("server.max_header_bytes", &Config::server, &ServerSettings::maxHeaderBytes, 1024, 1 << 24),
        IntKeyIn("server.max_body_bytes", &Config::server, &ServerSettings::maxBodyBytes, 0, 1 << 30),
        {"server.access_log",
         [](const toml::node& node, Config& config, std::string& why) {
             auto value = node.value_exact<std::string>();
             if (!value) {
                 why = "must be a string";
                 return false;
             }
             config.server.accessLog = *value;
             return true;
         },
         WhenChanged([](const Config& config) { return config.server.accessLog; })},
        AddressListKey("server.trusted_proxies", &ServerSettings::trustedProxies),
        AddressListKey("server.metrics_from", &ServerSettings::metricsFrom),
        IntKeyIn("limits.max_file_bytes", &Config::limits, &DecoderLimits::maxFileBytes, 0, kMaxBytes),
        IntKeyIn("limits.max_pixels", &Config::limits, &DecoderLimits::maxPixels, 0, kMaxBytes),
        IntKeyIn("limits.max_interlaced_pixels", &Config::limits, &DecoderLimits::maxInterlacedPixels, 0,
                 kMaxBytes),
        IntKeyIn("limits.max_video_pixels", &Config::limits, &DecoderLimits::maxVideoPixels, 0, kMaxBytes),
        IntKeyIn("limits.decode_timeout_s", &Config::limits, &DecoderLimits::decodeTimeoutSeconds, 0, 3600),
        IntKeyIn("limits.address_space_bytes", &Config::limits, &DecoderLimits::addressSpaceBytes, 0, kMaxBytes),
        IntKeyIn("limits.cpu_s", &Config::limits, &DecoderLimits::cpuSeconds, 0, 3600),
        IntKeyIn("cache.max_bytes", &Config::cache, &CacheSettings::maxBytes, 0, kMaxBytes),
        IntKeyIn("cache.failure_ttl_s", &Config::cache, &CacheSettings::failureTtlSeconds, 0, 30 * 86400),
        IntKeyIn("cache.trim_interval_s", &Config::cache, &CacheSettings::trimIntervalSeconds, 1, 86400),
        {"cache.min_free",
         [](const toml::node& node, Config& config, std::string& why) {
             why = "must be a number of bytes or a percentage such as \"5%\"";
             if (auto bytes = node.value_exact<int64_t>()) {
                 if (*bytes < 0 || *bytes > kMaxBytes) {
                     return false;
                 }
                 config.cache.minFreeBytes = *bytes;
                 config.cache.minFreePercent = 0;
                 return true;
             }
             auto text = node.value_exact<std::string>();
             char* end = nullptr;
             long percent = text && !text->empty() ? std::strtol(text->c_str(), &end, 10) : -1;
             if (!text || end == text->c_str() || std::string(end) != "%" || percent < 0 || percent > 90) {
                 return false;
             }
             config.cache.minFreeBytes = 0;
             config.cache.minFreePercent = static_cast<int>(percent);
             return true;
         },
         [](const Config& config, const Config& defaults) -> std::optional<std::string> {
             const CacheSettings& cache = config.cache;
             if (cache.minFreeBytes == defaults.cache.minFreeBytes &&
                 cache.minFreePercent == defaults.cache.minFreePercent) {
                 return std::nullopt;
             }
             return cache.minFreePercent > 0 ? "\"" + std::to_string(cache.minFreePercent) + "%\""
                                             : std::to_string(cache.minFreeBytes);
         }},
        IntKeyIn("sharing.session_ttl_s", &Config::sharing, &SharingSettings::sessionTtlSeconds, 60, 365 * 86400),
        IntKeyIn("sharing.login_failure_base_delay_ms", &Config::sharing,
                 &SharingSettings::loginFailureBaseDelayMs, 0, 60000),
        IntKeyIn("sharing.login_failure_max_delay_ms", &Config::sharing, &SharingSettings::loginFailureMaxDelayMs,
                 0, 600000),
        IntKeyIn("sharing.login_failures_per_link_per_hour", &Config::sharing,
                 &SharingSettings::loginFailuresPerLinkPerHour, 1, 1000000),
        IntKeyIn("sharing.min_password_length", &Config::sharing, &SharingSettings::minPasswordLength, 1, 1024),
        {"store.url",
         [](const toml::node& node, Config& config, std::string& why) {
             auto value = node.value_exact<std::string>();
             if (!value || (!value->empty() && value->rfind("postgresql://", 0) != 0 &&
                            value->rfind("postgres://", 0) != 0)) {
                 why = "must be empty or a postgresql:// URL";
                 return false;
             }
             config.store.url = *value;
             return true;
         },
         WhenChanged([](const Config& config) { return config.store.url; })},
        IntKeyIn("download.zip_max_files", &Config::download, &DownloadSettings::zipMaxFiles, 0, 100000000),
        IntKeyIn("download.zip_max_bytes", &Config::download, &DownloadSettings::zipMaxBytes, 0, kMaxBytes),
    };
    return rules;
}

}  // namespace

bool IsValidFolderName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

namespace {

bool ReadFolder(const std::string& name, const toml::table& table, SharedFolder& folder, std::string& key,
                std::string& why) {
    folder.name = name;
    if (!IsValidFolderName(name)) {
        key = "folders." + name;
        why = "is not a usable folder name";
        return false;
    }
    for (const auto& [field, node] : table) {
        key = "folders." + name + "." + std::string(field.str());
        if (field == "directory") {
            auto value = node.value_exact<std::string>();
            if (!value || value->empty() || (*value)[0] != '/') {
                why = "must be an absolute path";
                return false;
            }
            folder.directory = *value;
        } else if (field == "users") {
            const toml::table* users = node.as_table();
            if (users == nullptr) {
                why = "must be a table of user = \"rw\" | \"ro\" | \"none\"";
                return false;
            }
            for (const auto& [user, grant] : *users) {
                auto text = grant.value_exact<std::string>();
                auto access = text ? ParseAccess(*text) : std::nullopt;
                if (!access) {
                    key += "." + std::string(user.str());
                    why = "must be \"rw\", \"ro\" or \"none\"";
                    return false;
                }
                folder.users[std::string(user.str())] = *access;
            }
        } else {
            why = "is not a known key";
            return false;
        }
    }
    if (folder.directory.empty()) {
        key = "folders." + name + ".directory";
        why = "is required";
        return false;
    }
    return true;
}

bool IsSection(std::string_view name) {
    return name == "server" || name == "limits" || name == "cache" || name == "sharing" || name == "store" ||
           name == "download";
}

bool ApplyFolders(const toml::node& node, Config& config, std::string& key, std::string& why) {
    const toml::table* folders = node.as_table();
    if (folders == nullptr) {
        why = "must be a table of folders";
        return false;
    }
    for (const auto& [folderName, folderNode] : *folders) {
        const toml::table* folderTable = folderNode.as_table();
        key = "folders." + std::string(folderName.str());
        if (folderTable == nullptr) {
            why = "must be a table";
            return false;
        }
        SharedFolder folder;
        if (!ReadFolder(std::string(folderName.str()), *folderTable, folder, key, why)) {
            return false;
        }
        config.folders.push_back(std::move(folder));
    }
    return true;
}

const std::vector<KeyRule>& Rules() {
    static const std::vector<KeyRule> rules = KeyRules();
    return rules;
}

bool ApplyKey(const std::string& path, const toml::node& node, Config& config, std::string& why) {
    for (const KeyRule& known : Rules()) {
        if (path == known.path) {
            return known.set(node, config, why);
        }
    }
    why = "is not a known key";
    return false;
}

// Only the known sections are tables; any other table, even an empty one, is
// an unknown key rather than silently ignored.
bool ApplyTable(const toml::table& root, Config& config, std::string& key, std::string& why) {
    for (const auto& [name, node] : root) {
        key = std::string(name.str());
        if (name == "folders") {
            if (!ApplyFolders(node, config, key, why)) {
                return false;
            }
            continue;
        }
        if (!IsSection(name.str())) {
            if (!ApplyKey(key, node, config, why)) {
                return false;
            }
            continue;
        }
        const toml::table* section = node.as_table();
        if (section == nullptr) {
            why = "must be a table";
            return false;
        }
        for (const auto& [field, value] : *section) {
            key = std::string(name.str()) + "." + std::string(field.str());
            if (!ApplyKey(key, value, config, why)) {
                return false;
            }
        }
    }
    return true;
}

// Quoted keys may hold any character; the error stays on one line.
std::string Printable(const std::string& text) {
    return common::LogText(text);
}

bool FileExists(const std::string& path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

bool SameFolders(const std::vector<SharedFolder>& a, const std::vector<SharedFolder>& b) {
    auto byName = [](const SharedFolder& x, const SharedFolder& y) { return x.name < y.name; };
    std::vector<SharedFolder> left = a, right = b;
    std::sort(left.begin(), left.end(), byName);
    std::sort(right.begin(), right.end(), byName);
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](const SharedFolder& x, const SharedFolder& y) {
                          return x.name == y.name && x.directory == y.directory && x.users == y.users;
                      });
}

// A unique temporary beside the target, synced, then renamed over it: a
// reader sees the old file or the new one, and a crash loses neither.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    struct stat existing {};
    mode_t mode = stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    bool written = fchmod(fd, mode) == 0 && common::WriteAll(fd, text) && fsync(fd) == 0;
    int savedErrno = errno;
    written = close(fd) == 0 && written;
    if (!written) {
        error = temporary + ": " + std::strerror(savedErrno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    std::string directory = path.substr(0, path.find_last_of('/') + 1);
    if (int dirFd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

// The rest of the file from the descriptor; false with errno set.
bool ReadRest(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        ssize_t got = common::ReadFull(fd, buffer, sizeof(buffer));
        if (got < 0) {
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
        if (static_cast<size_t>(got) < sizeof(buffer)) {
            return true;
        }
    }
}

std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The file names the modules that serve loads, and the folders it gives to
// other accounts, while it is root: a file that another user could change
// would let that user run code as root. Read from the descriptor that was
// checked, so that a file put in its place meanwhile is not the one read.
bool ReadOwnersFile(const std::string& path, std::string& text, std::string& error) {
    const common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat file {};
    if (!fd.Valid() || fstat(fd.Get(), &file) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if ((file.st_mode & S_IWOTH) != 0) {
        error = path + ": any user may write it (mode " + OctalMode(file.st_mode) +
                "); make it writable by its owner alone (chmod o-w)";
    } else if (file.st_uid != 0 && file.st_uid != geteuid()) {
        const passwd* owner = getpwuid(file.st_uid);
        error = path + ": it belongs to " + (owner != nullptr ? std::string(owner->pw_name) : "uid") + " (" +
                std::to_string(file.st_uid) + "), neither root nor the user running zeda-webapi";
    } else if ((file.st_mode & S_IWGRP) != 0 && file.st_gid != 0 && file.st_gid != getegid()) {
        // The members of another group than root's or the running user's own.
        const group* members = getgrgid(file.st_gid);
        error = path + ": its group " + (members != nullptr ? std::string(members->gr_name) : "gid") + " (" +
                std::to_string(file.st_gid) + ") may write it (mode " + OctalMode(file.st_mode) +
                "); make it writable by its owner alone (chmod g-w)";
    } else if (!ReadRest(fd.Get(), text)) {
        error = path + ": " + std::strerror(errno);
    }
    return error.empty();
}

}  // namespace

std::optional<Access> ParseAccess(const std::string& text) {
    if (text == "rw") {
        return Access::ReadWrite;
    }
    if (text == "ro") {
        return Access::ReadOnly;
    }
    if (text == "none") {
        return Access::None;
    }
    return std::nullopt;
}

const char* AccessName(Access access) {
    switch (access) {
        case Access::ReadWrite:
            return "rw";
        case Access::ReadOnly:
            return "ro";
        case Access::None:
            break;
    }
    return "none";
}

Access SharedFolder::AccessOf(const std::string& user) const {
    auto found = users.find(user);
    return found == users.end() ? Access::None : found->second;
}

const SharedFolder* Config::FindFolder(const std::string& name) const {
    for (const SharedFolder& folder : folders) {
        if (folder.name == name) {
            return &folder;
        }
    }
    return nullptr;
}

int64_t CacheSettings::MinFree(int64_t totalBytes) const {
    int64_t byPercent = minFreePercent > 0 ? totalBytes / 100 * minFreePercent : 0;
    if (minFreeBytes > 0 && byPercent > 0) {
        return std::min(minFreeBytes, byPercent);
    }
    return std::max(minFreeBytes, byPercent);
}

std::string Config::DatabasePath() const {
    return dataDir + "/links.sqlite";
}

std::string Config::CacheDir() const {
    return dataDir + "/thumbs";
}

Config DefaultConfig() {
    Config config;
    config.dataDir = geteuid() == 0 ? "/var/lib/zeda-webapi" : HomeDirectory() + "/.local/share/zeda-webapi";
    // The executable sits in bin/ beside lib/ both in the build tree and once
    // installed, so the modules are found without a setting.
    config.modulesDir = ExecutableDirectory() + "/../" ZEDA_MODULES_SUBDIR;
    unsigned cores = std::thread::hardware_concurrency();
    config.server.maxChildren = static_cast<int>(2 * (cores == 0 ? 1 : cores));
    return config;
}

bool LoadConfigFile(const std::string& path, Config& config, std::string& error) {
    std::string text;
    if (!ReadOwnersFile(path, text, error)) {
        return false;
    }
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& failure) {
        error = path + ":" + std::to_string(failure.source().begin.line) + ": " + std::string(failure.description());
        return false;
    }
    Config loaded = config;
    loaded.folders.clear();
    std::string key;
    std::string why;
    if (!ApplyTable(root, loaded, key, why)) {
        error = path + ": key '" + Printable(key) + "' " + why;
        return false;
    }
    if (loaded.server.maxChildren == 0) {
        loaded.server.maxChildren = DefaultConfig().server.maxChildren;
    }
    loaded.sourceFile = path;
    config = std::move(loaded);
    return true;
}

bool SaveConfigFile(const Config& config, const std::string& path, std::string& error) {
    const Config defaults = DefaultConfig();
    std::ostringstream out;
    out << "# zeda-webapi configuration. A key left out takes its default (see zeda-webapi.example.toml).\n";
    std::string_view section;
    for (const KeyRule& rule : Rules()) {
        std::optional<std::string> value = rule.written(config, defaults);
        if (!value) {
            continue;
        }
        std::string_view where = rule.path;
        size_t dot = where.find('.');
        std::string_view key = dot == std::string_view::npos ? where : where.substr(dot + 1);
        std::string_view in = dot == std::string_view::npos ? std::string_view() : where.substr(0, dot);
        if (in != section) {
            out << "\n[" << in << "]\n";
            section = in;
        }
        out << key << " = " << *value << "\n";
    }
    for (const SharedFolder& folder : config.folders) {
        out << "\n[folders." << Quote(folder.name) << "]\n";
        out << "directory = " << Quote(folder.directory) << "\n";
        out << "users = {";
        const char* separator = " ";
        for (const auto& [user, access] : folder.users) {
            out << separator << Quote(user) << " = \"" << AccessName(access) << "\"";
            separator = ", ";
        }
        out << (folder.users.empty() ? "}" : " }") << "\n";
    }

    // Folder and user names come from the command line, and TOML holds only
    // UTF-8: a name that would load back as something else is refused
    // rather than silently changed.
    Config reread = DefaultConfig();
    std::string key;
    std::string why;
    try {
        if (!ApplyTable(toml::parse(out.str(), path), reread, key, why)) {
            error = path + ": not written, key '" + Printable(key) + "' " + why;
            return false;
        }
    } catch (const toml::parse_error& failure) {
        error = path + ": not written: " + std::string(failure.description());
        return false;
    }
    if (!SameFolders(reread.folders, config.folders)) {
        error = path + ": not written, a folder, directory or user name is not UTF-8";
        return false;
    }
    return WriteFileAtomically(path, out.str(), error);
}

std::string ChooseConfigPath(const std::string& explicitPath) {
    if (!explicitPath.empty()) {
        return explicitPath;
    }
    if (const char* fromEnvironment = std::getenv("ZEDA_CONFIG"); fromEnvironment != nullptr && *fromEnvironment) {
        return fromEnvironment;
    }
    std::string candidate = DefaultConfigWritePath();
    return FileExists(candidate) ? candidate : std::string();
}

std::string DefaultConfigWritePath() {
    if (geteuid() == 0) {
        return "/etc/zeda-webapi/zeda-webapi.toml";
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base = (xdg != nullptr && *xdg == '/') ? std::string(xdg) : HomeDirectory() + "/.config";
    return base + "/zeda-webapi/zeda-webapi.toml";
}

void InstallConfig(Config config) {
    State().config = std::move(config);
}

const Config& CurrentConfig() {
    return State().config;
}

void InstallFolders(std::vector<SharedFolder> folders) {
    State().config.folders = std::move(folders);
}

}  // namespace cfg
