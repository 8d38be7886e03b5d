// The host's settings: one TOML file, every key with a default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/process_limits.h"

namespace cfg {

enum class Access { None, ReadOnly, ReadWrite };

// A shared folder's name is the first component of a request path: not
// empty, not "." or "..", no "/" and no control character.
bool IsValidFolderName(const std::string& name);

// "none", "ro", "rw"; nullopt for any other text.
std::optional<Access> ParseAccess(const std::string& text);
const char* AccessName(Access access);

struct SharedFolder {
    std::string name;       // the first component of a request path
    std::string directory;  // absolute path of the folder on disk
    std::map<std::string, Access> users;

    // An unlisted user has no access.
    Access AccessOf(const std::string& user) const;
};

struct ServerSettings {
    std::string listen = "127.0.0.1:8080";
    // The account the fronts, which read every visitor's bytes, run as when
    // serve is started as root (otherwise they run as the user who started it).
    std::string user = "zeda-webapi";
    int fronts = 0;       // 0: one per four cores, at least one
    int maxChildren = 0;  // 0: twice the number of cores
    int prefork = 2;      // children kept forked ahead of demand
    int requestTimeoutSeconds = 30;
    // A request process serves several requests, all of one link owner (or
    // all without an admitted link), and is replaced after this many.
    int workerRequests = 1000;
    // Idle request processes are ended after this many seconds; beyond the
    // bounds below, after a second.
    int workerIdleSeconds = 30;
    int idleWorkersPerOwner = 4;
    int idleWorkers = 0;  // 0: max_children
    // A worker is replaced after this long, so that what it looked up once
    // (its owner's record and groups) is never older.
    int workerMaxAgeSeconds = 60;
    // Timeouts of a connection: from a request's first byte to the end of its
    // header fields, then to the end of its body; between two requests; and
    // for a reply the client takes nothing of.
    int headerTimeoutSeconds = 10;
    int bodyTimeoutSeconds = 10;
    int keepaliveTimeoutSeconds = 15;
    int writeTimeoutSeconds = 30;
    int maxConnections = 8192;  // open client connections, in all fronts each
    int maxConnectionsPerAddress = 64;
    int64_t maxRequestLineBytes = 8192;
    int64_t maxHeaderBytes = 16384;
    int64_t maxBodyBytes = 65536;
    std::string accessLog;  // empty: standard error
    // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed (IPv4
    // or IPv6 addresses); from any other peer those headers are ignored.
    std::vector<std::string> trustedProxies;
    // Clients that reach /healthz and /metrics (IP addresses, as resolved
    // behind a trusted proxy); every other client gets what an unknown path gets.
    std::vector<std::string> metricsFrom = {"127.0.0.1", "::1"};
};

// Limits for untrusted images and videos. 0 disables a limit.
struct DecoderLimits {
    int64_t maxFileBytes = 256LL << 20;
    int64_t maxPixels = 100'000'000;
    // Interlaced PNG and progressive JPEG are decoded whole, not shrunk on load.
    int64_t maxInterlacedPixels = 30'000'000;
    int64_t maxVideoPixels = 8192LL * 4320;
    int decodeTimeoutSeconds = 20;
    int64_t addressSpaceBytes = 2048LL << 20;
    int cpuSeconds = 30;

    // What a process that decodes may use under these limits; one that
    // serves several requests gets cpuHardFactor times the CPU seconds
    // before it is killed (see srv::CpuBudget).
    common::ProcessLimits ForProcess(int cpuHardFactor = 1) const {
        return {cpuSeconds, static_cast<int64_t>(cpuHardFactor) * cpuSeconds, maxFileBytes, addressSpaceBytes};
    }
};

struct CacheSettings {
    int64_t maxBytes = 1LL << 30;
    int failureTtlSeconds = 600;
    // Free space the cache leaves on its file system, which the store
    // shares: no entry is written below it. The smaller of the two that are
    // set (0: not set); by default 5 % of the file system, at most 1 GiB.
    int64_t minFreeBytes = 1LL << 30;
    int minFreePercent = 5;
    // serve trims the whole cache, every owner's folder together, to
    // maxBytes this often.
    int trimIntervalSeconds = 10;

    // The floor in bytes on a file system of totalBytes.
    int64_t MinFree(int64_t totalBytes) const;
};

// Where folders, grants, links, sessions and the login throttle's counters
// live: empty for the SQLite file under the data directory, else a
// PostgreSQL URL (postgresql://...) that several servers share.
struct StoreSettings {
    std::string url;
};

struct SharingSettings {
    int sessionTtlSeconds = 12 * 3600;
    int loginFailureBaseDelayMs = 250;
    int loginFailureMaxDelayMs = 8000;
    int loginFailuresPerLinkPerHour = 60;
    int minPasswordLength = 10;  // characters, for link create and link passwd  // wrong passwords checked per link per hour, all clients together
};

// Bounds of one folder archive: a folder beyond them is refused as a whole
// rather than cut short. 0 disables a bound.
struct DownloadSettings {
    int64_t zipMaxFiles = 10000;
    int64_t zipMaxBytes = 8LL << 30;
};

struct Config {
    std::string sourceFile;  // empty when only defaults are in effect
    std::string dataDir;
    std::string modulesDir;
    std::string homesDir = "/home";
    std::string publicUrl;  // base URL printed with links; empty: from listen
    int minUid = 1000;
    ServerSettings server;
    DecoderLimits limits;
    CacheSettings cache;
    SharingSettings sharing;
    StoreSettings store;
    DownloadSettings download;
    // From the [folders] of the file only until the store has taken them in;
    // after that, the folders the store holds (see InstallFolders).
    std::vector<SharedFolder> folders;

    const SharedFolder* FindFolder(const std::string& name) const;
    std::string DatabasePath() const;
    std::string CacheDir() const;
};

// The built-in defaults, with the data and modules directories chosen for
// the running user and executable.
Config DefaultConfig();

// Reads a file over the defaults. On failure returns false and one line that
// names the file and the key.
bool LoadConfigFile(const std::string& path, Config& config, std::string& error);

// Writes the whole configuration back as TOML (used by the folder commands):
// keys at their default are left out, except data_dir. Comments of the file
// it replaces are not kept. The file is replaced atomically.
bool SaveConfigFile(const Config& config, const std::string& path, std::string& error);

// Which file to read: explicit, else $ZEDA_CONFIG, else the per-system or
// per-user file when it exists; empty for built-in defaults only.
std::string ChooseConfigPath(const std::string& explicitPath);
// The file that the folder commands write when none is chosen.
std::string DefaultConfigWritePath();

// The settings of the host services in this process. Installed once at
// start-up, before any request, and read-only afterwards.
void InstallConfig(Config config);
const Config& CurrentConfig();
// The shared folders and grants as the store holds them now: set by the
// process that reads the store before the request that needs them.
void InstallFolders(std::vector<SharedFolder> folders);

}  // namespace cfg
