#include "sandbox.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace srv {
namespace {

// What a front does: its event loop (epoll, sockets, signalfd), talking to
// its workers (SCM_RIGHTS, memory files for large requests, sendfile for
// large replies), the link store (SQLite reads files,
// takes locks, maps its shared memory, sleeps while busy), logging, memory
// and threads of the C library and of AddressSanitizer (which also reads
// /proc/self/maps and raises signals when it reports, and tells readable
// memory with a pipe).
const char* const kFrontCalls[] = {
    "read", "write", "readv", "writev", "pread64", "pwrite64", "close", "lseek", "fstat", "newfstatat", "stat",
    "lstat", "statx", "openat", "open", "readlink", "readlinkat", "getcwd", "access", "faccessat", "faccessat2",
    "fcntl", "fsync", "fdatasync", "ftruncate", "flock", "ioctl", "mmap", "munmap", "mremap", "mprotect",
    "madvise", "brk", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "futex", "sched_yield",
    "sched_getaffinity", "clock_gettime", "clock_getres", "clock_nanosleep", "nanosleep", "gettimeofday", "time",
    "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getrandom", "uname", "getrlimit",
    "prlimit64", "prctl", "tgkill", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait", "signalfd4",
    "accept4", "accept", "recvfrom", "recvmsg", "sendto", "sendmsg", "shutdown", "getsockname", "getpeername",
    "setsockopt", "getsockopt", "memfd_create", "sendfile", "exit", "exit_group", "restart_syscall", "rseq",
    "set_robust_list", "pipe", "pipe2",
    // A store on a database server: the client library connects, waits on
    // its socket and times its connect out.
    "connect", "poll", "ppoll", "select", "pselect6",
};

// The socket families a front may open (socket is allowed for these
// alone): the database server's, and the local ones the C library reaches
// (the system log, the user database's services).
const int kFrontSocketFamilies[] = {AF_UNIX, AF_INET, AF_INET6};

// Never wanted by a process that runs requests without a link: running
// programs, reaching into other processes, changing what the kernel or the
// file system looks like.
const char* const kAnonymousDenied[] = {
    "execve", "execveat", "ptrace", "process_vm_readv", "process_vm_writev", "mount", "umount2", "pivot_root",
    "chroot", "setns", "unshare", "bpf", "perf_event_open", "kexec_load", "kexec_file_load", "init_module",
    "finit_module", "delete_module", "keyctl", "add_key", "request_key", "userfaultfd", "io_uring_setup",
    "io_uring_enter", "io_uring_register", "swapon", "swapoff", "reboot", "settimeofday", "clock_settime",
    "acct", "quotactl", "open_by_handle_at", "name_to_handle_at",
};

struct FilterDeleter {
    void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

common::Status AddRules(scmp_filter_ctx filter, const char* const* names, size_t count, uint32_t action) {
    for (size_t i = 0; i < count; ++i) {
        int call = seccomp_syscall_resolve_name(names[i]);
        if (call == __NR_SCMP_ERROR) {
            continue;  // not a call of this architecture
        }
        int failed = seccomp_rule_add(filter, action, call, 0);
        if (failed != 0) {
            return common::Status::Failed(std::string("seccomp rule for ") + names[i] + ": " + std::strerror(-failed));
        }
    }
    return {};
}

common::Status LoadFilter(SandboxKind kind) {
    // A call outside the list fails with EPERM rather than killing: the
    // process cannot do it either way, and goes on to answer with an error.
    bool front = kind == SandboxKind::Front;
    Filter filter(seccomp_init(front ? SCMP_ACT_ERRNO(EPERM) : SCMP_ACT_ALLOW));
    if (!filter) {
        return common::Status::Failed("seccomp_init failed");
    }
    common::Status added =
        front ? AddRules(filter.get(), kFrontCalls, std::size(kFrontCalls), SCMP_ACT_ALLOW)
              : AddRules(filter.get(), kAnonymousDenied, std::size(kAnonymousDenied), SCMP_ACT_ERRNO(EPERM));
    if (!added.Ok()) {
        return added;
    }
    for (int family : kFrontSocketFamilies) {
        if (!front) {
            break;
        }
        int failed = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(socket), 1,
                                      SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)));
        if (failed != 0) {
            return common::Status::Failed(std::string("seccomp rule for socket: ") + std::strerror(-failed));
        }
    }
    int loaded = seccomp_load(filter.get());
    if (loaded != 0) {
        return common::Status::Failed(std::string("seccomp_load: ") + std::strerror(-loaded));
    }
    return {};
}

common::Status SwitchIdentity(const ServiceAccount& account) {
    // Dropping needs CAP_SETPCAP, which a service manager may have left out
    // of the bounding set; without it the set stays as it was, which is
    // harmless once the ids below are the account's and no_new_privs holds
    // (no capability is left or can be gained by exec).
    bool mayDrop = prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) == 1;
    for (int cap = 0; mayDrop && cap <= CAP_LAST_CAP; ++cap) {
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            return common::Status::Failed("dropping capability " + std::to_string(cap) + ": " + std::strerror(errno));
        }
    }
    gid_t gid = account.gid;
    if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(account.uid, account.uid, account.uid)) {
        return common::Status::Failed("taking on the account " + account.name + ": " + std::strerror(errno));
    }
    uid_t ruid, euid, suid;
    if (getresuid(&ruid, &euid, &suid) != 0 || ruid != account.uid || euid != account.uid || suid != account.uid ||
        setuid(0) == 0) {
        return common::Status::Failed("the account " + account.name + " did not hold");
    }
    return {};
}

// Whether the account may search (enter) every folder on the way to path.
bool AccountReaches(const ServiceAccount& account, const std::string& path, std::string& blocking) {
    std::string folder = path;
    while (!folder.empty()) {
        struct stat status {};
        if (stat(folder.c_str(), &status) != 0) {
            blocking = folder;
            return false;
        }
        bool searchable = status.st_uid == account.uid  ? (status.st_mode & S_IXUSR) != 0
                          : status.st_gid == account.gid ? (status.st_mode & S_IXGRP) != 0
                                                         : (status.st_mode & S_IXOTH) != 0;
        if (!searchable) {
            blocking = folder;
            return false;
        }
        size_t slash = folder.rfind('/');
        folder = slash == 0 || slash == std::string::npos ? (folder == "/" ? "" : "/") : folder.substr(0, slash);
    }
    return true;
}

}  // namespace

common::Status FindServiceAccount(const std::string& name, ServiceAccount& account) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (geteuid() != 0) {
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            account.name = found->pw_name;
        }
        account.uid = getuid();
        account.gid = getgid();
        account.switchTo = false;
        return {};
    }
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return common::Status::NotFound(
            "the service account '" + name +
            "' ([server] user) does not exist; create it, for instance with: useradd --system --no-create-home "
            "--shell /usr/sbin/nologin " +
            name);
    }
    if (found->pw_uid == 0 || found->pw_gid == 0) {
        return common::Status::Refused("the service account '" + name +
                                       "' ([server] user) must not be root or in root's group");
    }
    account.name = name;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    account.switchTo = true;
    return {};
}

common::Status GiveStoreTo(const ServiceAccount& account, const std::string& dataDir, const std::string& databasePath) {
    if (!account.switchTo) {
        return {};
    }
    if (mkdir(dataDir.c_str(), 0711) != 0 && errno != EEXIST) {
        return common::Status::Failed(dataDir + ": " + std::strerror(errno));
    }
    struct stat directory {};
    if (lstat(dataDir.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode)) {
        return common::Status::Failed(dataDir + ": not a directory");
    }
    std::string blocking;
    if (!AccountReaches(account, dataDir.substr(0, dataDir.rfind('/') == 0 ? 1 : dataDir.rfind('/')), blocking)) {
        return common::Status::Failed("the service account " + account.name + " cannot reach the data directory " +
                                      dataDir + " (" + blocking + " is not searchable for it)");
    }
    mode_t mode = (directory.st_mode & 0707) | 0070 | S_ISVTX;
    if ((directory.st_gid != account.gid && chown(dataDir.c_str(), static_cast<uid_t>(-1), account.gid) != 0) ||
        ((directory.st_mode & 07777) != mode && chmod(dataDir.c_str(), mode) != 0)) {
        return common::Status::Failed(dataDir + ": " + std::strerror(errno));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string path = databasePath + suffix;
        struct stat file {};
        if (lstat(path.c_str(), &file) != 0) {
            continue;
        }
        if (!S_ISREG(file.st_mode)) {
            return common::Status::Failed(path + ": not a regular file");
        }
        if ((file.st_uid != account.uid || file.st_gid != account.gid) &&
            lchown(path.c_str(), account.uid, account.gid) != 0) {
            return common::Status::Failed(path + ": " + std::strerror(errno));
        }
    }
    return {};
}

common::Status EnterSandbox(const ServiceAccount& account, SandboxKind kind) {
    if (account.switchTo) {
        if (common::Status switched = SwitchIdentity(account); !switched.Ok()) {
            return switched;
        }
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return common::Status::Failed(std::string("no_new_privs: ") + std::strerror(errno));
    }
    return LoadFilter(kind);
}

}  // namespace srv
