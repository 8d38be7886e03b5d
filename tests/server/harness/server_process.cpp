/*
 * Runs the webapi binary with posix_spawn, either as a server that lives as long as its object or
 * as one command whose output is collected. For a server, the constructor writes the
 * configuration, spawns the process and blocks until it prints the address it listens on; a
 * failure leaves its reason in m_startError. Stop ends the process, and the destructor calls it
 * too. Both ways of running build their argument and environment arrays from strings that must
 * outlive the spawn, and both reap the child through WaitFor.
 */
#include "server_process.h"

#include "tests/webfm/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zt {
namespace {

// The pointers lead into the strings' own buffers, so texts must stay alive and unchanged while
// they are in use. The null at the end is how posix_spawn finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// With replace the child sees extra alone. Otherwise it inherits this process's environment
// without ZEDA_CONFIG, so a setting in the developer's shell does not reach the child.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra, bool replace) {
    std::vector<std::string> all;
    if (!replace) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "ZEDA_CONFIG=", 12) != 0) {
                all.emplace_back(*entry);
            }
        }
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// waitpid with a limit; -1 when the process is still there at the end.
int WaitFor(pid_t pid, std::chrono::milliseconds limit, rusage* usage = nullptr) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        rusage ignored{};
        // WNOHANG makes the call return 0 while the child still runs, which leads to another round
        // after a short sleep. wait4 also reports the child's resource usage when it reaps it.
        pid_t done = wait4(pid, &status, WNOHANG, usage != nullptr ? usage : &ignored);
        if (done == pid) {
            return DecodeStatus(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() > until) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// As root, serve runs the processes that read visitors' requests as a
// service account: one for the whole test process, removed when it ends.
const std::string& TestServiceAccount() {
    // Built on the first call, so a run without root never creates the account.
    static std::unique_ptr<test_support::SystemUser> account =
        std::make_unique<test_support::SystemUser>("svc");
    return account->Name();
}

}  // namespace

std::string WithServiceAccount(const std::string& toml) {
    if (geteuid() != 0) {
        return toml;
    }
    std::string line = "user = \"" + TestServiceAccount() + "\"\n";
    // TOML does not allow a table to be defined twice, so an existing [server] section gets the
    // line right after its header, 9 characters on. Only without one is a new section appended.
    size_t section = toml.find("[server]\n");
    if (section == std::string::npos) {
        return toml + "\n[server]\n" + line;
    }
    std::string with = toml;
    return with.insert(section + 9, line);
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string EchoModuleDir() {
    return ZT_ECHO_MODULE_DIR;
}

std::string WebapiPath() {
    return ZT_WEBAPI;
}

ServerProcess::ServerProcess(const ServerOptions& options) {
    std::string config = ConfigPath();
    WriteFile(config, "data_dir = \"" + m_dir.Path() + "/data\"\n" + WithServiceAccount(options.configToml) + "\n");
    std::vector<std::string> args = {WebapiPath(), "serve",     "--config", config, "--modules",
                                     options.modulesDir, "--listen", options.listen};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // The launcher goes in front of everything, so it becomes the program that is spawned and
    // receives the server's command line as its arguments. posix_spawn does not search PATH, so
    // its first word has to be a path.
    args.insert(args.begin(), options.launcher.begin(), options.launcher.end());
    // The log lines a test reads are in Log(), whether or not the machine
    // has a syslog daemon, unless the test chooses otherwise.
    std::vector<std::string> extra = options.environment;
    if (std::none_of(extra.begin(), extra.end(), [](const std::string& e) { return e.rfind("ZEDA_LOG=", 0) == 0; })) {
        extra.insert(extra.begin(), "ZEDA_LOG=stderr");
    }
    std::vector<std::string> environment = EnvironmentWith(extra, false);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        m_startError = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 is not close-on-exec, so the child keeps its standard output while the
    // pipe's original descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string log = m_dir.Path() + "/server.log";
    // The log goes to a file, since a pipe that nobody reads would fill up and block the server.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(environment);
    int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held the write end, the death of the child would not show as end of file
    // and the loop below would wait out its whole limit.
    close(out[1]);
    m_stdout = out[0];
    // posix_spawn returns the error number itself. Setting m_pid to -1 keeps Stop from signalling
    // a process that never was.
    if (spawned != 0) {
        m_startError = std::string("posix_spawn: ") + std::strerror(spawned);
        m_pid = -1;
        return;
    }
    std::string text;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for one complete line, since a read may end in the middle of the port number. Polling
    // in slices of 100 ms lets the loop notice its 30-second limit.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd wait{m_stdout, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        ssize_t got = read(m_stdout, buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    size_t colon = text.rfind(':');
    if (text.find("listening on") == std::string::npos || colon == std::string::npos) {
        m_startError = "the server did not start: " + text + Log();
        return;
    }
    m_port = std::atoi(text.c_str() + colon + 1);
}

// The process is stopped before the pipe closes, so it does not write to a pipe without a reader
// while shutting down.
ServerProcess::~ServerProcess() {
    Stop();
    if (m_stdout >= 0) {
        close(m_stdout);
    }
}

std::string ServerProcess::Log() const {
    return ReadFile(m_dir.Path() + "/server.log");
}

namespace {

std::vector<pid_t> ChildrenOf(pid_t parent, bool fronts) {
    std::vector<pid_t> children;
    std::string pid = std::to_string(parent);
    std::istringstream list(ReadFile("/proc/" + pid + "/task/" + pid + "/children"));
    pid_t child = 0;
    while (list >> child) {
        std::string name = ReadFile("/proc/" + std::to_string(child) + "/comm");
        // The kernel ends comm with a newline, so the name compared has one too. The flag fronts
        // chooses which side of the comparison is kept.
        if ((name == "zeda-front\n") == fronts) {
            children.push_back(child);
        }
    }
    return children;
}

}  // namespace

std::vector<pid_t> ServerProcess::Children() const {
    return ChildrenOf(m_pid, false);
}

std::vector<pid_t> ServerProcess::Fronts() const {
    return ChildrenOf(m_pid, true);
}

int ServerProcess::Stop() {
    // kill treats 0 and -1 as a process group and as every process it may signal, so such a value
    // must not get past here. This also makes a second call harmless.
    if (m_pid <= 0) {
        return -1;
    }
    kill(m_pid, SIGTERM);
    int status = WaitFor(m_pid, std::chrono::seconds(30));
    // A server that outlasts the 30 seconds after SIGTERM is killed outright, and its status is
    // then normally 137.
    if (status < 0) {
        kill(m_pid, SIGKILL);
        status = WaitFor(m_pid, std::chrono::seconds(5));
    }
    m_pid = -1;
    m_port = 0;
    return status;
}

RunResult RunWebapi(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                    const std::string& input, bool replaceEnvironment) {
    RunResult result;
    std::vector<std::string> argvText = {WebapiPath()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText = EnvironmentWith(environment, replaceEnvironment);
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv = Pointers(argvText);
    std::vector<char*> envp = Pointers(envText);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned == 0) {
        // Input is written from a thread of its own. A pipe holds a limited amount, so a child
        // that fills its output before it has read all its input would otherwise leave both sides
        // waiting for each other.
        std::thread writer([fd = in[1], &input] {
            size_t done = 0;
            while (done < input.size()) {
                ssize_t n = write(fd, input.data() + done, input.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            // Closing the pipe is what tells the child that its input has ended.
            close(fd);
        });
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open = 2;
        // Runs until both outputs reach their end, or until neither has given anything for 30
        // seconds.
        while (open > 0 && poll(fds, 2, 30000) > 0) {
            for (pollfd& fd : fds) {
                if (fd.fd < 0 || fd.revents == 0) {
                    continue;
                }
                char buffer[65536];
                ssize_t got = read(fd.fd, buffer, sizeof(buffer));
                if (got <= 0) {
                    // poll ignores an entry with a negative descriptor. The descriptor itself is
                    // still held in out or err and is closed at the end.
                    fd.fd = -1;
                    --open;
                    continue;
                }
                (fd.fd == out[0] ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            }
        }
        // The thread uses input by reference, so it has to finish before this function returns.
        writer.join();
        rusage usage{};
        result.exitCode = WaitFor(pid, std::chrono::seconds(30), &usage);
        result.peakRssKiB = usage.ru_maxrss;
    } else {
        // No writer thread was started to close this end.
        close(in[1]);
    }
    close(out[0]);
    close(err[0]);
    return result;
}

}  // namespace zt
