// Users of the system user database, and taking on their identity.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/status.h"

namespace wfm {

struct UserRecord {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::vector<gid_t> groups;  // supplementary groups, the primary one among them
};

// The user of that name or uid. nullopt with err ENOENT when there is none,
// with the lookup's errno when the database could not be read.
std::optional<UserRecord> LookupUser(const std::string& name, int& err);
std::optional<UserRecord> LookupUser(uid_t uid, int& err);

// From now on, for the rest of the process, LookupUser answers a user it
// has found once from that record (a user not found is asked for again).
// For a process that serves one user and is replaced as soon as the user
// database changes: each lookup walks the database (the NSS modules), which
// costs more than the rest of a cached thumbnail.
void KeepFoundUsers();

// Whether the process may ever take on this identity: never uid 0, never a
// group 0 (primary or supplementary), never a uid below the configured
// min_uid. Ok, or kRefused naming the rule that refused.
common::Status MayTakeOn(const UserRecord& user);

// True when the real, effective and saved user and group ids all are the
// user's.
bool ProcessIsUser(const UserRecord& user);

// Runs body with the user's credentials for file access: directly when the
// process already is the user; as root, on a thread of its own whose
// credentials alone are changed and which ends with body, so the process
// keeps its own. Any other process cannot act for another user: false with
// err EPERM, body not run.
bool RunAsUser(const UserRecord& user, const std::function<void()>& body, int& err);

// Runs body, which returns one of this library's codes and leaves errno
// set, with the named user's credentials (with the process's own when the
// name is empty). Returns body's code with errno as body left it, or the
// code of the lookup or of the switch that kept body from running.
int RunCodeAsUser(const std::string& userName, const std::function<int()>& body);

}  // namespace wfm
