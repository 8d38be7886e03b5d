// What serve's parent does beside handing requests to workers: settings
// reloaded on SIGHUP, and work of its own done in children that are not
// workers (the cache bound). The parent calls these between its waits, so
// none of them may block.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace srv {

struct SupervisorSettings;

class ParentDuties {
public:
    virtual ~ParentDuties() = default;

    // After SIGHUP: re-read what can change while serving, into settings
    // too, with the line to log once the change is under way. True when the
    // fronts and workers must be replaced to pick the change up: idle ones
    // go at once, busy ones once their requests are done.
    virtual bool Reload(SupervisorSettings& settings, std::string& line) = 0;
    // Between waits; the longest the parent may wait before the next call.
    virtual std::chrono::milliseconds Tick() = 0;
    // A child of the parent's that is not a worker has ended.
    virtual void ChildEnded(pid_t pid, int waitStatus) = 0;
};

}  // namespace srv
