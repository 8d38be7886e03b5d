// A real PostgreSQL server of the test's own: initdb and pg_ctl from
// Debian's postgresql-15 in a scratch directory, listening on 127.0.0.1 on
// a free port (and a socket in that directory), stopped and removed with
// the object. PostgreSQL refuses to run as root: as root the server runs as
// the postgres account that the package makes. Header-only, like the
// scratch directory.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/scratch_dir.h"
#include "tests/webfm/test_support.h"

#ifndef ZEDA_POSTGRES_BINDIR
#define ZEDA_POSTGRES_BINDIR "/usr/lib/postgresql/15/bin"
#endif

namespace test_support {

class PostgresServer {
public:
    PostgresServer() {
        m_data = m_dir / "cluster";
        m_port = FreeLoopbackPort();
        if (RunningAsRoot()) {
            const passwd* account = getpwnam("postgres");
            if (account == nullptr || chown(m_dir.Path().c_str(), account->pw_uid, account->pw_gid) != 0) {
                m_error = "no postgres account to run the server as (install postgresql-15)";
                return;
            }
            m_runAs = {"runuser", "-u", "postgres", "--"};
        }
        const std::string bin = ZEDA_POSTGRES_BINDIR;
        if (Run({bin + "/initdb", "-D", m_data, "-U", "zeda", "--auth=trust", "-E", "UTF8", "--no-sync"}) != 0) {
            m_error = "initdb failed (" + bin + "/initdb)";
            return;
        }
        Start();
    }
    ~PostgresServer() { Stop(); }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool Ready() const { return m_started; }
    const std::string& Error() const { return m_error; }
    int Port() const { return m_port; }
    std::string Url(const std::string& database = "postgres") const {
        return "postgresql://zeda@127.0.0.1:" + std::to_string(m_port) + "/" + database;
    }

    // On the same port, with the same data.
    bool Start() {
        const std::string options = "-p " + std::to_string(m_port) + " -k " + m_dir.Path() +
                                    " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                                    " -c full_page_writes=off -c max_connections=300";
        if (Run({std::string(ZEDA_POSTGRES_BINDIR) + "/pg_ctl", "-D", m_data, "-l", m_dir / "server.log", "-w", "-t",
                 "60", "-o", options, "start"}) != 0) {
            m_error = "pg_ctl start failed (see " + m_dir / "server.log" + ")";
            return false;
        }
        m_started = true;
        return true;
    }

    // Stops the server, ending its clients' connections: what a restart of
    // the database looks like to them.
    void Stop() {
        if (m_started) {
            Run({std::string(ZEDA_POSTGRES_BINDIR) + "/pg_ctl", "-D", m_data, "-w", "-m", "fast", "stop"});
            m_started = false;
        }
    }

private:
    int Run(std::vector<std::string> argv) {
        std::vector<std::string> full = m_runAs;
        full.insert(full.end(), argv.begin(), argv.end());
        return RunProgram(full);
    }

    ScratchDir m_dir;
    std::string m_data;
    int m_port = 0;
    std::vector<std::string> m_runAs;
    bool m_started = false;
    std::string m_error;
};

}  // namespace test_support
