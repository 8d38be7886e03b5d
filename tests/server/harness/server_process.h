// zeda-webapi as the tests run it: serve started on a free port of
// 127.0.0.1 with a configuration of the test's own, or one run of any
// subcommand with a chosen environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace zt {

using TempDir = test_support::ScratchDir;

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// The configuration with [server] user set to an account of the test
// process's own when it runs as root (serve's fronts run as it).
std::string WithServiceAccount(const std::string& toml);

// Folder of the echo test module.
std::string EchoModuleDir();
std::string WebapiPath();

struct ServerOptions {
    std::string modulesDir = EchoModuleDir();
    std::string configToml;                // appended after data_dir; may open sections
    std::vector<std::string> args;         // further options of serve
    std::string listen = "127.0.0.1:0";    // where it listens (its port chosen by the kernel)
    std::vector<std::string> environment;  // "NAME=value" added to the server's environment
    // A program and its arguments that run the server's command line in its
    // place (and exec it, so that Pid() stays the server's); none by default.
    std::vector<std::string> launcher;
};

class ServerProcess {
public:
    // Starts the server and waits until it listens; Started() tells.
    explicit ServerProcess(const ServerOptions& options = ServerOptions());
    ~ServerProcess();  // Stop() if still running
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Started() const { return m_port > 0; }
    const std::string& StartError() const { return m_startError; }
    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    // The configuration the server runs with, for the other subcommands.
    std::string ConfigPath() const { return m_dir.Path() + "/zeda-webapi.toml"; }
    // Everything the server wrote to standard error so far: the host's log
    // lines and the access log.
    std::string Log() const;
    // The server's worker processes right now (its children but the fronts,
    // which hold the connections).
    std::vector<pid_t> Children() const;
    // The fronts right now.
    std::vector<pid_t> Fronts() const;
    // SIGTERM, then waits; the exit status (128 + signal when killed).
    int Stop();

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_stdout = -1;
    std::string m_startError;
};

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    // The most resident memory the process had, or the test's own when it
    // was started, if that was more: the child shares the test's memory
    // until it runs the program.
    long peakRssKiB = 0;
};

// Runs zeda-webapi with args; environment replaces the whole environment
// when replaceEnvironment, else is added to the test's own.
RunResult RunWebapi(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                    const std::string& input = "", bool replaceEnvironment = false);

}  // namespace zt
