/*
 * Looks users up in the system user database and takes on their identity in one of two ways.
 * WfmLibUGIDSet changes the whole process for good: lookup, MayTakeOn, SwitchAsRoot unless the ids
 * already match, then no_new_privs. RunAsUser lends the identity to one body of code on a
 * short-lived thread, and RunCodeAsUser adds a lookup by name and carries errno back. Both
 * LookupUser overloads go through LookupKept, which shares its kept records across threads under a
 * mutex. Either switch sets groups first, then group ids, then user ids.
 */
#include "user_identity.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "host/webfm.h"
#include "platform/config/config.h"
#include "wfm_error.h"

namespace wfm {
namespace {

// The 32-bit ids variants where the kernel has both.
#ifdef SYS_setgroups32
constexpr long kSysSetGroups = SYS_setgroups32;
constexpr long kSysSetResGid = SYS_setresgid32;
constexpr long kSysSetResUid = SYS_setresuid32;
#else
// Where there is a single set of calls, as on x86-64, the plain ones already take 32-bit ids.
constexpr long kSysSetGroups = SYS_setgroups;
constexpr long kSysSetResGid = SYS_setresgid;
constexpr long kSysSetResUid = SYS_setresuid;
#endif

// Copies the entry's strings, which point into the caller's lookup buffer, and adds the group
// list. A too small array makes getgrouplist fail and report the size it needs: for a user in 40
// groups the first try with 32 sets found to 40, and the second try fits.
std::optional<UserRecord> FromEntry(const passwd& entry, int& err) {
    UserRecord user;
    user.name = entry.pw_name;
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    user.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    int count = 32;
    for (;;) {
        user.groups.assign(static_cast<size_t>(count), 0);
        int found = count;
        if (getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &found) >= 0) {
            user.groups.resize(static_cast<size_t>(found));
            break;
        }
        // A failure that asks for no more room would repeat forever, so it ends the loop as EIO.
        if (found <= count) {
            err = EIO;
            return std::nullopt;
        }
        count = found;
    }
    return user;
}

// Runs getpwnam_r or getpwuid_r with a buffer that doubles on ERANGE, from 4096 bytes when sysconf
// names no size. Growth stops once the buffer has reached 1 MiB; an ERANGE after that is returned
// in err.
template <typename Lookup>
std::optional<UserRecord> LookupWith(Lookup lookup, int& err) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int result = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found == nullptr) {
            // 0 or one of the "not there" codes of getpwnam_r means no user.
            err = (result == 0 || result == ENOENT || result == ESRCH || result == EBADF) ? ENOENT : result;
            return std::nullopt;
        }
        err = 0;
        // The buffer must still be alive here, since entry points into it. FromEntry may replace
        // the 0 in err with EIO.
        return FromEntry(entry, err);
    }
}

bool AllEqual(unsigned a, unsigned b, unsigned c, unsigned want) {
    return a == want && b == want && c == want;
}

// Compares the groups as sets: order and repeats do not count, so {100, 27, 100} equals {27, 100}.
// A failed read counts as a mismatch.
bool CurrentGroupsAre(const std::vector<gid_t>& wanted) {
    int count = getgroups(0, nullptr);
    if (count < 0) {
        return false;
    }
    std::vector<gid_t> current(static_cast<size_t>(count));
    if (getgroups(count, current.data()) != count) {
        return false;
    }
    std::vector<gid_t> sortedWanted = wanted;
    std::sort(current.begin(), current.end());
    std::sort(sortedWanted.begin(), sortedWanted.end());
    sortedWanted.erase(std::unique(sortedWanted.begin(), sortedWanted.end()), sortedWanted.end());
    current.erase(std::unique(current.begin(), current.end()), current.end());
    return current == sortedWanted;
}

bool HoldsAnyCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        // When the capabilities cannot be read they are assumed to be held, which makes
        // SwitchHolds fail.
        return true;
    }
    for (const auto& word : data) {
        if (word.effective != 0 || word.permitted != 0) {
            return true;
        }
    }
    return false;
}

// After the switch nothing may lead back: ids all the user's, no
// capability left, and setuid(0) refused.
bool SwitchHolds(const UserRecord& user) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        return false;
    }
    if (!AllEqual(ruid, euid, suid, user.uid) || !AllEqual(rgid, egid, sgid, user.gid) ||
        !CurrentGroupsAre(user.groups) || HoldsAnyCapability()) {
        return false;
    }
    // These are real attempts, not queries: one that succeeded would have changed the ids, so the
    // caller has to stop the process on false.
    return setuid(0) != 0 && setgid(0) != 0;
}

int Fail(int code, int err) {
    SetLastError(code, err);
    return -1;
}

// Puts groups and group ids back after a later step failed; root can always
// do that while the user ids are still root's. If even that fails, the
// process must not go on half switched.
void RestoreOrDie(const std::vector<gid_t>& groups, gid_t rgid, gid_t egid, gid_t sgid) {
    if (setresgid(rgid, egid, sgid) != 0 || setgroups(groups.size(), groups.data()) != 0) {
        syslog(LOG_CRIT, "webfm: could not undo a failed identity switch, stopping: %s", std::strerror(errno));
        abort();
    }
}

// Setting the user ids comes last because it gives up the privilege that the two group steps and
// their undoing need.
int SwitchAsRoot(const UserRecord& user) {
    gid_t rgid, egid, sgid;
    int count = getgroups(0, nullptr);
    // A failed getgroups gives -1, which must not become a huge vector size; the next line reports
    // the failure.
    std::vector<gid_t> savedGroups(static_cast<size_t>(std::max(count, 0)));
    if (count < 0 || getgroups(count, savedGroups.data()) != count || getresgid(&rgid, &egid, &sgid) != 0) {
        return Fail(CodeForErrno(errno), errno);
    }
    if (setgroups(user.groups.size(), user.groups.data()) != 0) {
        return Fail(CodeForErrno(errno), errno);
    }
    if (setresgid(user.gid, user.gid, user.gid) != 0) {
        // Kept before RestoreOrDie, whose own system calls may overwrite errno.
        int err = errno;
        RestoreOrDie(savedGroups, rgid, egid, sgid);
        return Fail(CodeForErrno(err), err);
    }
    if (setresuid(user.uid, user.uid, user.uid) != 0) {
        int err = errno;
        RestoreOrDie(savedGroups, rgid, egid, sgid);
        return Fail(CodeForErrno(err), err);
    }
    // With the user ids gone there is no way back to the saved groups, so a switch that does not
    // hold ends the process instead of returning an error.
    if (!SwitchHolds(user)) {
        syslog(LOG_CRIT, "webfm: identity switch to uid %u left root reachable, stopping",
               static_cast<unsigned>(user.uid));
        abort();
    }
    return 0;
}

// The users found since KeepFoundUsers, in a process that keeps them.
struct FoundUsers {
    // Guards both keep and users.
    std::mutex lock;
    bool keep = false;
    std::vector<UserRecord> users;
};

// One instance for both lookups, built on first use.
FoundUsers& Found() {
    static FoundUsers found;
    return found;
}

// Answers from the kept records first and asks the database only on a miss. A record found by name
// also answers a later lookup by uid, since both search the same list.
template <typename Matches, typename Lookup>
std::optional<UserRecord> LookupKept(Matches matches, Lookup lookup, int& err) {
    FoundUsers& found = Found();
    {
        std::lock_guard<std::mutex> guard(found.lock);
        for (const UserRecord& user : found.users) {
            if (found.keep && matches(user)) {
                err = 0;
                return user;
            }
        }
    }
    // The lock is not held during the database lookup, so a slow one does not block other threads.
    // Two threads that miss together may both append the user; the scan above then takes the first
    // record.
    std::optional<UserRecord> user = LookupWith(lookup, err);
    std::lock_guard<std::mutex> guard(found.lock);
    if (user && found.keep) {
        found.users.push_back(*user);
    }
    return user;
}

}  // namespace

// Users found before this call were not stored, so each is looked up once more.
void KeepFoundUsers() {
    std::lock_guard<std::mutex> guard(Found().lock);
    Found().keep = true;
}

std::optional<UserRecord> LookupUser(const std::string& name, int& err) {
    return LookupKept([&name](const UserRecord& user) { return user.name == name; },
                      [&name](passwd* entry, char* buffer, size_t size, passwd** found) {
                          return getpwnam_r(name.c_str(), entry, buffer, size, found);
                      },
                      err);
}

std::optional<UserRecord> LookupUser(uid_t uid, int& err) {
    return LookupKept([uid](const UserRecord& user) { return user.uid == uid; },
                      [uid](passwd* entry, char* buffer, size_t size, passwd** found) {
                          return getpwuid_r(uid, entry, buffer, size, found);
                      },
                      err);
}

// Uid 0 is tested on its own, so root is refused whatever min_uid says. With a min_uid of 1000,
// uid 999 is refused and 1000 passes.
common::Status MayTakeOn(const UserRecord& user) {
    if (user.uid == 0) {
        return common::Status::Refused("uid 0");
    }
    if (user.gid == 0 || std::find(user.groups.begin(), user.groups.end(), 0) != user.groups.end()) {
        return common::Status::Refused("member of group 0");
    }
    if (user.uid < static_cast<uid_t>(cfg::CurrentConfig().minUid)) {
        return common::Status::Refused("uid below min_uid");
    }
    return common::Status();
}

// Supplementary groups are not compared. Ids that cannot be read give false.
bool ProcessIsUser(const UserRecord& user) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 &&
           AllEqual(ruid, euid, suid, user.uid) && AllEqual(rgid, egid, sgid, user.gid);
}

bool RunAsUser(const UserRecord& user, const std::function<void()>& body, int& err) {
    if (ProcessIsUser(user)) {
        body();
        return true;
    }
    if (geteuid() != 0) {
        err = EPERM;
        return false;
    }
    // Raw system calls: the C library's wrappers would change every thread
    // of the process, the kernel's calls change this thread alone.
    bool switched = false;
    // An exception leaving the thread's function would terminate the process, so it is carried
    // over and thrown again on the calling thread.
    std::exception_ptr failure;
    std::thread worker([&] {
        // If a step fails, nothing is put back: the half-switched credentials end with this
        // thread.
        if (syscall(kSysSetGroups, user.groups.size(), user.groups.data()) != 0 ||
            syscall(kSysSetResGid, user.gid, user.gid, user.gid) != 0 ||
            syscall(kSysSetResUid, user.uid, user.uid, user.uid) != 0) {
            // errno belongs to the thread, so the worker hands its value over before it ends.
            err = errno;
            return;
        }
        switched = true;
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // After the join the caller may read switched, failure and whatever body wrote.
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return switched;
}

int RunCodeAsUser(const std::string& userName, const std::function<int()>& body) {
    if (userName.empty()) {
        return body();
    }
    int err = 0;
    std::optional<UserRecord> user = LookupUser(userName, err);
    if (!user) {
        return Failed(err == ENOENT ? kErrNoSuchUser : CodeForErrno(err), err);
    }
    int code = kOk;
    bool ran = RunAsUser(
        *user,
        [&] {
            code = body();
            // Body may have run on the worker, whose errno the caller cannot see; Failed sets it
            // again on the calling thread.
            err = errno;
        },
        err);
    if (!ran) {
        return Failed(kErrPermissionDenied, err);
    }
    return Failed(code, err);
}

}  // namespace wfm

int WfmLibUGIDSet(int mode, const char* userName) {
    using namespace wfm;
    if (mode != 0 || userName == nullptr || *userName == '\0') {
        return Fail(kErrInvalidArgument, EINVAL);
    }
    int err = 0;
    std::optional<UserRecord> user = LookupUser(userName, err);
    if (!user) {
        return Fail(err == ENOENT ? kErrNoSuchUser : CodeForErrno(err), err);
    }
    // Asked before the ids are compared, so a process already running as a refused user is refused
    // too.
    if (!MayTakeOn(*user).Ok()) {
        return Fail(kErrUserRefused, EPERM);
    }
    if (!ProcessIsUser(*user)) {
        if (geteuid() != 0) {
            return Fail(kErrPermissionDenied, EPERM);
        }
        if (SwitchAsRoot(*user) != 0) {
            // SwitchAsRoot has already recorded the error.
            return -1;
        }
    }
    // Also on the same-user path: a process that started as the user gets
    // the same guarantee as one that switched.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        // The ids are the user's by now and stay so; -1 here means that no_new_privs could not be
        // set.
        return Fail(kErrIdentity, errno);
    }
    SetLastError(kOk, 0);
    return 0;
}
