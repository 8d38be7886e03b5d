// serve's duties beside the supervisor's own: the settings reloaded on
// SIGHUP, with one log line of what changed and what needs a restart, and
// the access log opened again (a rotated log goes on in a new file); and
// the bound of the whole thumbnail cache.
#pragma once

#include <string>

#include "platform/server/cache_bound.h"
#include "platform/server/http_exchange.h"
#include "platform/server/parent_duties.h"
#include "platform/server/settings_reload.h"
#include "platform/server/supervisor.h"

namespace srv {

// Fronts to start: [server] fronts, else one per four cores.
int FrontCount(int configured);

// The supervisor's settings from the configuration; maxChildrenOption:
// serve's --max-children, which stands over the file (0: none).
SupervisorSettings SupervisorSettingsFrom(const cfg::Config& config, int maxChildrenOption, int accessLogFd);

class ServeDuties : public ParentDuties {
public:
    // configPath: the file read again on SIGHUP; limits: the request
    // limits that workers forked from now on read.
    ServeDuties(const std::string& configPath, int maxChildrenOption, RequestLimits& limits);

    bool Reload(SupervisorSettings& settings, std::string& line) override;
    std::chrono::milliseconds Tick() override { return m_cacheBound.Tick(); }
    void ChildEnded(pid_t pid, int) override { m_cacheBound.ChildEnded(pid); }

private:
    std::string m_configPath;
    Overrides m_overrides;
    int m_maxChildrenOption;
    RequestLimits& m_limits;
    CacheBoundKeeper m_cacheBound;
};

}  // namespace srv
