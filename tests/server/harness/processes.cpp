/*
 * Reads the state of live processes from /proc, and keeps a client socket open so that the server
 * can be looked at while a request waits. A connection is traced in two steps: its two ports lead
 * to a socket inode in the kernel's TCP table, and that inode is then looked for among the
 * descriptors of the candidate processes. PendingRequest supplies the client port, so the search
 * has to run while that object lives. A process that has gone gives empty text or no names, which
 * the callers turn into zero or an empty list.
 */
#include "processes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace zt {
namespace {

// unique_ptr does not run its deleter on null, so a failed opendir never reaches closedir.
struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Skipping names that begin with a dot drops "." and "..". A directory that cannot be opened gives
// the same empty list as an empty one.
std::vector<std::string> Entries(const std::string& path) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, CloseDir> dir(opendir(path.c_str()));
    if (!dir) {
        return names;
    }
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::string StatusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the match, so a name that is only the start of a longer one is not
        // taken for it.
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

// The table writes an address as hex IP, colon, hex port: "0100007F:1F90" gives 0x1F90, which is
// 8080. Without a colon the result is -1, which equals no real port.
int PortOf(const std::string& hexAddress) {
    size_t colon = hexAddress.find(':');
    return colon == std::string::npos ? -1 : static_cast<int>(std::stoul(hexAddress.substr(colon + 1), nullptr, 16));
}

// The socket inode of the server's end of the connection, from the kernel's
// table of IPv4 TCP sockets; empty when there is none.
std::string ServerSideInode(int serverPort, int clientPort) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // A loopback connection has a row for each end, with the ports swapped; asking for the
        // server's port as the local one picks its end. Inode 0 means that no process holds the
        // socket, as before it is accepted.
        if (PortOf(local) == serverPort && PortOf(remote) == clientPort && inode != "0") {
            return inode;
        }
    }
    return "";
}

}  // namespace

// Each child goes both into the result and onto the stack of processes still to visit; pid itself
// is not in the result. The tree may change during the walk, so this is no exact snapshot.
std::vector<pid_t> Descendants(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> pending = {pid};
    while (!pending.empty()) {
        pid_t parent = pending.back();
        pending.pop_back();
        std::string tasks = "/proc/" + std::to_string(parent) + "/task";
        for (const std::string& task : Entries(tasks)) {
            std::ifstream children(tasks + "/" + task + "/children");
            pid_t child = 0;
            while (children >> child) {
                found.push_back(child);
                pending.push_back(child);
            }
        }
    }
    return found;
}

long RssKiB(pid_t pid) {
    std::string value = StatusField(pid, "VmRSS");
    // atol skips the leading white space and stops at the unit: "\t  5120 kB" gives 5120.
    return value.empty() ? 0 : std::atol(value.c_str());
}

long PeakRssKiB(pid_t pid) {
    std::string value = StatusField(pid, "VmHWM");
    return value.empty() ? 0 : std::atol(value.c_str());
}

double CpuSeconds(pid_t pid) {
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');  // the name may hold spaces
    if (end == std::string::npos) {
        return 0;
    }
    // Skips the parenthesis and the space after it, so the first field read is the state.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    // From the state (field 3) to utime and stime (14 and 15).
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    long user = 0;
    long system = 0;
    fields >> user >> system;
    // Both counts are in clock ticks: at 100 ticks a second, 150 user and 50 system make 2.0
    // seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long OpenFileLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            // The soft limit is the first number after the label; atol stops before the hard
            // limit.
            return std::atol(line.c_str() + std::strlen("Max open files"));
        }
    }
    return 0;
}

std::vector<pid_t> HoldersOfConnection(const std::vector<pid_t>& candidates, int serverPort, int clientPort) {
    std::vector<pid_t> holders;
    std::string inode = ServerSideInode(serverPort, clientPort);
    if (inode.empty()) {
        return holders;
    }
    const std::string wanted = "socket:[" + inode + "]";
    for (pid_t pid : candidates) {
        std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string& fd : Entries(fds)) {
            char target[128];
            ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof(target) - 1);
            // readlink does not terminate the text, so its length is passed on. The whole text
            // must match, or inode 123 would also find 1234.
            if (length > 0 && wanted.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
                holders.push_back(pid);
                // One match is enough: a process with several copies of the descriptor is listed
                // once.
                break;
            }
        }
    }
    return holders;
}

PendingRequest::PendingRequest(int port, const std::string& request) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{30, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return;
    }
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // The kernel picks the local port during connect, so it can only be asked for afterwards.
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    m_localPort = ntohs(local.sin_port);
    // Without MSG_NOSIGNAL a connection closed by the server would kill the test process with
    // SIGPIPE. A partial send counts as not sent.
    m_sent = send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

PendingRequest::~PendingRequest() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

HttpReply PendingRequest::Finish() {
    HttpReply reply;
    if (!m_sent) {
        reply.error = "the request was not sent";
        return reply;
    }
    return zt::ReadReply(m_fd);
}

}  // namespace zt
