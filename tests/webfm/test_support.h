// Support for tests of the host services against the real system: scratch
// directories, system users made for one test, and a forked child for what
// cannot be undone in the test process (an identity switch).
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pwd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.h"

extern char** environ;

// A check inside CheckInChild's body: adds a line to the ostringstream
// `failures` of that body when the condition does not hold.
#define CHILD_EXPECT(condition)                                          \
    do {                                                                 \
        if (!(condition)) {                                              \
            failures << __LINE__ << ": " << #condition << " is false\n"; \
        }                                                                \
    } while (0)

namespace test_support {

inline bool RunningAsRoot() {
    return geteuid() == 0;
}

// Runs a program (no shell) and returns its exit status, -1 when it could not
// run or was killed.
inline int RunProgram(const std::vector<std::string>& argv, bool quiet = true) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A system user that lives as long as the object. Names carry the creating
// process's id, so users left behind by a crashed run are recognised and
// removed by the next one without touching those of a run still going.
class SystemUser {
public:
    // primaryGroupRoot: the user's primary group is gid 0.
    explicit SystemUser(const std::string& tag, bool primaryGroupRoot = false) {
        RemoveStaleUsers();
        static int counter = 0;
        m_name = "zt" + std::to_string(getpid()) + "x" + std::to_string(counter++) + tag;
        std::vector<std::string> argv = {"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin"};
        if (primaryGroupRoot) {
            argv.insert(argv.end(), {"--no-user-group", "--gid", "0"});
        } else {
            argv.push_back("--user-group");
        }
        argv.push_back(m_name);
        // useradd refuses while another process holds the password file lock.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (RunProgram(argv) == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const passwd* entry = getpwnam(m_name.c_str());
        if (entry == nullptr) {
            throw std::runtime_error("useradd " + m_name + " failed");
        }
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
    }
    ~SystemUser() { Delete(m_name); }
    SystemUser(const SystemUser&) = delete;
    SystemUser& operator=(const SystemUser&) = delete;

    const std::string& Name() const { return m_name; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }

private:
    static void Delete(const std::string& name) {
        for (int attempt = 0; attempt < 50 && getpwnam(name.c_str()) != nullptr; ++attempt) {
            if (RunProgram({"userdel", name}) == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    static void RemoveStaleUsers() {
        static bool done = false;
        if (done) {
            return;
        }
        done = true;
        std::vector<std::string> stale;
        setpwent();
        while (const passwd* entry = getpwent()) {
            std::string name = entry->pw_name;
            size_t x = name.find('x');
            if (name.rfind("zt", 0) != 0 || x == std::string::npos || x <= 2) {
                continue;
            }
            std::string pid = name.substr(2, x - 2);
            if (pid.find_first_not_of("0123456789") == std::string::npos &&
                access(("/proc/" + pid).c_str(), F_OK) != 0) {
                stale.push_back(name);
            }
        }
        endpwent();
        for (const std::string& name : stale) {
            Delete(name);
        }
    }

    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// Runs body in a forked child and returns its exit status (-1 when it died
// of a signal). The child leaves with _exit, so nothing of the test process
// runs twice and the sanitizer's leak check, which cannot trace a process
// that dropped root, is not run there.
inline int RunInChild(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
            status = 98;
        }
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a forked child and hands back what it returned: an empty text
// when every check in it held, else the failures, one a line. A child that
// died says so.
inline std::string CheckInChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    int status = RunInChild([&] {
        close(pipeFds[0]);
        std::string report = body();
        size_t done = 0;
        while (done < report.size()) {
            ssize_t written = write(pipeFds[1], report.data() + done, report.size() - done);
            if (written <= 0) {
                break;
            }
            done += static_cast<size_t>(written);
        }
        close(pipeFds[1]);
        return 0;
    });
    close(pipeFds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
        report.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    if (status != 0) {
        report += "child ended with status " + std::to_string(status) + "\n";
    }
    return report;
}

}  // namespace test_support
