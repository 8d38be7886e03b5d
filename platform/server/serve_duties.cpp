#include "serve_duties.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/framework/host_log.h"

namespace srv {
namespace {

// The access log opened again on the descriptor the parent writes to, the
// file's name looked up anew: after a rotation the lines go to the new
// file. Empty: standard error. False, and said, when it cannot be opened.
bool ReopenAccessLog(const std::string& path, int fd) {
    int opened = path.empty() ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)
                              : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (opened < 0) {
        fw::LogLine("reload: access log " + path + ": " + std::strerror(errno) + "; the old one stays");
        return false;
    }
    if (opened != fd) {
        dup3(opened, fd, O_CLOEXEC);
        close(opened);
    }
    return true;
}

// The access log not opened stays the running one, in the settings and in
// what the reload says is in effect.
void KeepRunningAccessLog(const cfg::Config& running, cfg::Config& next, ReloadOutcome& outcome) {
    next.server.accessLog = running.server.accessLog;
    outcome.changed.erase(std::remove(outcome.changed.begin(), outcome.changed.end(), "server.access_log"),
                          outcome.changed.end());
}

}  // namespace

int FrontCount(int configured) {
    if (configured > 0) {
        return configured;
    }
    unsigned cores = std::thread::hardware_concurrency();
    return std::max(1, static_cast<int>(cores / 4));
}

SupervisorSettings SupervisorSettingsFrom(const cfg::Config& config, int maxChildrenOption, int accessLogFd) {
    SupervisorSettings settings;
    settings.maxChildren = maxChildrenOption > 0 ? maxChildrenOption : config.server.maxChildren;
    settings.prefork = std::min(config.server.prefork, settings.maxChildren);
    settings.requestTimeoutSeconds = config.server.requestTimeoutSeconds;
    settings.workerRequests = config.server.workerRequests;
    settings.workerMaxAgeSeconds = config.server.workerMaxAgeSeconds;
    settings.fronts = FrontCount(config.server.fronts);
    settings.accessLogFd = accessLogFd;
    return settings;
}

// The command line's --data and --modules stood over the file at start:
// they are what the running settings hold where the file says otherwise.
ServeDuties::ServeDuties(const std::string& configPath, int maxChildrenOption, RequestLimits& limits)
    : m_configPath(configPath), m_maxChildrenOption(maxChildrenOption), m_limits(limits) {
    const cfg::Config& running = cfg::CurrentConfig();
    cfg::Config file = cfg::DefaultConfig();
    std::string ignored;
    if (!m_configPath.empty() && !cfg::LoadConfigFile(m_configPath, file, ignored)) {
        return;
    }
    m_overrides.dataDir = running.dataDir != file.dataDir ? running.dataDir : std::string();
    m_overrides.modulesDir = running.modulesDir != file.modulesDir ? running.modulesDir : std::string();
}

bool ServeDuties::Reload(SupervisorSettings& settings, std::string& line) {
    cfg::Config next;
    ReloadOutcome outcome = ReloadSettings(m_configPath, m_overrides, cfg::CurrentConfig(), next);
    if (outcome.loaded && !ReopenAccessLog(next.server.accessLog, settings.accessLogFd)) {
        KeepRunningAccessLog(cfg::CurrentConfig(), next, outcome);
    }
    line = ReloadLine(m_configPath, outcome);
    // Even when nothing else changed, the fronts are replaced: they write
    // the access log, and the new ones start with the file just reopened.
    if (!outcome.loaded) {
        return false;
    }
    SupervisorSettings reloaded = SupervisorSettingsFrom(next, m_maxChildrenOption, settings.accessLogFd);
    // What serve set up beside the file stays as it is.
    reloaded.identitySources = settings.identitySources;
    reloaded.ownerHasLiveLink = settings.ownerHasLiveLink;
    reloaded.prepareOwner = settings.prepareOwner;
    settings = std::move(reloaded);
    m_limits = {next.server.maxRequestLineBytes, next.server.maxHeaderBytes, next.server.maxBodyBytes};
    cfg::InstallConfig(std::move(next));
    return true;
}

}  // namespace srv
