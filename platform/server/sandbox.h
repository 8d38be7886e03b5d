// The confinement of the processes of serve that read visitors' requests
// and never act as a link owner: the fronts, and the workers that run
// requests without an admitted link. They run as an unprivileged service
// account, with no capabilities, no_new_privs, and a seccomp filter.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/common/status.h"

namespace srv {

struct ServiceAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool switchTo = false;  // false: the process already runs as it
};

// Started as root: the account name, which must exist and must not be
// root. Otherwise the user who started serve.
common::Status FindServiceAccount(const std::string& name, ServiceAccount& account);

// As root, so that the account can use the link store (and the users who
// own links cannot): the store's files become the account's (mode 0600),
// and the data directory the account's group's to create the store's
// journal files in (group rwx, sticky, so that it can remove or rename
// nothing it does not own). Nothing to do for an account already running.
common::Status GiveStoreTo(const ServiceAccount& account, const std::string& dataDir, const std::string& databasePath);

enum class SandboxKind {
    Front,      // an allow-list of the calls an event loop over sockets and the store makes
    Anonymous,  // everything but the calls that reach other processes, the kernel's state or exec
};

// For the rest of the process: the account's identity (when switchTo), no
// capabilities (bounding set included), no_new_privs, and the filter.
common::Status EnterSandbox(const ServiceAccount& account, SandboxKind kind);

}  // namespace srv
