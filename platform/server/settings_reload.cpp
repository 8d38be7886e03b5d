#include "settings_reload.h"

#include <functional>
#include <sstream>

#include "platform/config/config_checks.h"

namespace srv {
namespace {

struct Key {
    const char* name;
    std::function<std::string(const cfg::Config&)> text;
    bool live;
};

template <typename Value>
std::string Text(const Value& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

const std::vector<Key>& Keys() {
    using C = const cfg::Config&;
    static const std::vector<Key> keys = {
        {"data_dir", [](C c) { return c.dataDir; }, false},
        {"modules_dir", [](C c) { return c.modulesDir; }, false},
        {"store.url", [](C c) { return c.store.url; }, false},
        {"server.listen", [](C c) { return c.server.listen; }, false},
        // The fronts took the account on at start, and the store's files are its.
        {"server.user", [](C c) { return c.server.user; }, false},
        {"server.access_log", [](C c) { return c.server.accessLog; }, true},
        {"homes_dir", [](C c) { return c.homesDir; }, true},
        {"public_url", [](C c) { return c.publicUrl; }, true},
        {"min_uid", [](C c) { return Text(c.minUid); }, true},
        {"server.fronts", [](C c) { return Text(c.server.fronts); }, true},
        {"server.max_children", [](C c) { return Text(c.server.maxChildren); }, true},
        {"server.prefork", [](C c) { return Text(c.server.prefork); }, true},
        {"server.request_timeout_s", [](C c) { return Text(c.server.requestTimeoutSeconds); }, true},
        {"server.worker_requests", [](C c) { return Text(c.server.workerRequests); }, true},
        {"server.worker_idle_s", [](C c) { return Text(c.server.workerIdleSeconds); }, true},
        {"server.idle_workers_per_owner", [](C c) { return Text(c.server.idleWorkersPerOwner); }, true},
        {"server.idle_workers", [](C c) { return Text(c.server.idleWorkers); }, true},
        {"server.worker_max_age_s", [](C c) { return Text(c.server.workerMaxAgeSeconds); }, true},
        {"server.header_timeout_s", [](C c) { return Text(c.server.headerTimeoutSeconds); }, true},
        {"server.body_timeout_s", [](C c) { return Text(c.server.bodyTimeoutSeconds); }, true},
        {"server.keepalive_timeout_s", [](C c) { return Text(c.server.keepaliveTimeoutSeconds); }, true},
        {"server.write_timeout_s", [](C c) { return Text(c.server.writeTimeoutSeconds); }, true},
        {"server.max_connections", [](C c) { return Text(c.server.maxConnections); }, true},
        {"server.max_connections_per_address", [](C c) { return Text(c.server.maxConnectionsPerAddress); }, true},
        {"server.max_request_line_bytes", [](C c) { return Text(c.server.maxRequestLineBytes); }, true},
        {"server.max_header_bytes", [](C c) { return Text(c.server.maxHeaderBytes); }, true},
        {"server.max_body_bytes", [](C c) { return Text(c.server.maxBodyBytes); }, true},
        {"server.trusted_proxies", [](C c) { return Join(c.server.trustedProxies); }, true},
        {"server.metrics_from", [](C c) { return Join(c.server.metricsFrom); }, true},
        {"limits.max_file_bytes", [](C c) { return Text(c.limits.maxFileBytes); }, true},
        {"limits.max_pixels", [](C c) { return Text(c.limits.maxPixels); }, true},
        {"limits.max_interlaced_pixels", [](C c) { return Text(c.limits.maxInterlacedPixels); }, true},
        {"limits.max_video_pixels", [](C c) { return Text(c.limits.maxVideoPixels); }, true},
        {"limits.decode_timeout_s", [](C c) { return Text(c.limits.decodeTimeoutSeconds); }, true},
        {"limits.address_space_bytes", [](C c) { return Text(c.limits.addressSpaceBytes); }, true},
        {"limits.cpu_s", [](C c) { return Text(c.limits.cpuSeconds); }, true},
        {"cache.max_bytes", [](C c) { return Text(c.cache.maxBytes); }, true},
        {"cache.failure_ttl_s", [](C c) { return Text(c.cache.failureTtlSeconds); }, true},
        {"cache.min_free",
         [](C c) { return Text(c.cache.minFreeBytes) + "/" + Text(c.cache.minFreePercent) + "%"; }, true},
        {"cache.trim_interval_s", [](C c) { return Text(c.cache.trimIntervalSeconds); }, true},
        {"sharing.session_ttl_s", [](C c) { return Text(c.sharing.sessionTtlSeconds); }, true},
        {"sharing.login_failure_base_delay_ms", [](C c) { return Text(c.sharing.loginFailureBaseDelayMs); }, true},
        {"sharing.login_failure_max_delay_ms", [](C c) { return Text(c.sharing.loginFailureMaxDelayMs); }, true},
        {"sharing.login_failures_per_link_per_hour",
         [](C c) { return Text(c.sharing.loginFailuresPerLinkPerHour); }, true},
        {"download.zip_max_files", [](C c) { return Text(c.download.zipMaxFiles); }, true},
        {"download.zip_max_bytes", [](C c) { return Text(c.download.zipMaxBytes); }, true},
    };
    return keys;
}

// What needs a restart keeps its running value.
void KeepRunning(const cfg::Config& running, cfg::Config& next) {
    next.dataDir = running.dataDir;
    next.modulesDir = running.modulesDir;
    next.store = running.store;
    next.server.listen = running.server.listen;
    next.server.user = running.server.user;
    next.folders = running.folders;
}

}  // namespace

ReloadOutcome ReloadSettings(const std::string& path, const Overrides& overrides, const cfg::Config& running,
                             cfg::Config& next) {
    ReloadOutcome outcome;
    next = cfg::DefaultConfig();
    if (!path.empty() && (!cfg::LoadConfigFile(path, next, outcome.error) || !cfg::CheckConfig(next, outcome.error))) {
        return outcome;
    }
    outcome.loaded = true;
    if (!overrides.dataDir.empty()) {
        next.dataDir = overrides.dataDir;
    }
    if (!overrides.modulesDir.empty()) {
        next.modulesDir = overrides.modulesDir;
    }
    cfg::Config fromFile = next;
    KeepRunning(running, next);
    for (const Key& key : Keys()) {
        if (key.text(fromFile) == key.text(running)) {
            continue;
        }
        (key.live ? outcome.changed : outcome.needRestart).push_back(key.name);
    }
    return outcome;
}

std::string ReloadLine(const std::string& path, const ReloadOutcome& outcome) {
    const std::string file = path.empty() ? std::string("the built-in settings") : path;
    if (!outcome.loaded) {
        return "reload: " + outcome.error + "; the running settings stay";
    }
    std::string line = "reloaded " + file + ": ";
    line += outcome.changed.empty() ? "nothing that can change live changed"
                                    : "now in effect: " + Join(outcome.changed);
    if (!outcome.needRestart.empty()) {
        line += "; needs a restart, kept as it runs: " + Join(outcome.needRestart);
    }
    return line;
}

}  // namespace srv
