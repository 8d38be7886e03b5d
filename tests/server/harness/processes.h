// What /proc tells about a running server: its processes, their memory, and
// which of them holds a client's connection. None of it assumes how the
// server divides its work between processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/server/harness/http_client.h"

namespace zt {

// Every process below pid, children of any of its threads, recursively.
std::vector<pid_t> Descendants(pid_t pid);

// Resident set size in KiB; 0 when the process is gone.
long RssKiB(pid_t pid);
// The most resident memory the process has had, in KiB; 0 when it is gone.
long PeakRssKiB(pid_t pid);

// CPU time the process has used, user and system, in seconds; 0 when gone.
double CpuSeconds(pid_t pid);

// The soft limit of open descriptors of a process; 0 when gone.
long OpenFileLimit(pid_t pid);

// Of the given processes, those that hold the server's end of the TCP
// connection from 127.0.0.1:clientPort to 127.0.0.1:serverPort.
std::vector<pid_t> HoldersOfConnection(const std::vector<pid_t>& candidates, int serverPort, int clientPort);

// One HTTP request kept open: sent at construction, its reply read by
// Finish. While it waits, LocalPort names the connection.
class PendingRequest {
public:
    PendingRequest(int port, const std::string& request);
    ~PendingRequest();
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    bool Sent() const { return m_sent; }
    int LocalPort() const { return m_localPort; }
    HttpReply Finish();

private:
    int m_fd = -1;
    int m_localPort = 0;
    bool m_sent = false;
};

}  // namespace zt
