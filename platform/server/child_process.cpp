#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace srv {
namespace {

// The write end of the self-pipe: a signal handler can reach nothing else.
int g_signalPipe = -1;

void OnSignal(int signo) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = write(g_signalPipe, &byte, 1);
    (void)ignored;
    errno = saved;
}

void SetHandler(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

void DefaultHandlers() {
    SetHandler(SIGTERM, SIG_DFL);
    SetHandler(SIGINT, SIG_DFL);
    SetHandler(SIGCHLD, SIG_DFL);
    SetHandler(SIGHUP, SIG_IGN);  // a reload is the supervisor's; a child finishes its work
    SetHandler(SIGPIPE, SIG_IGN);
}

// Where close_range is missing: every descriptor /proc lists.
void CloseListedBut(const std::vector<int>& kept) {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return;
    }
    std::vector<int> open;
    while (dirent* entry = readdir(listing)) {
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != dirfd(listing) && !std::binary_search(kept.begin(), kept.end(), fd)) {
            open.push_back(fd);
        }
    }
    closedir(listing);
    for (int fd : open) {
        close(fd);
    }
}

}  // namespace

SignalPipe::~SignalPipe() {
    if (m_write.Valid()) {
        DefaultHandlers();
        g_signalPipe = -1;
    }
}

common::Status SignalPipe::Open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return common::Status::Failed(std::string("pipe: ") + std::strerror(errno));
    }
    m_read.Reset(ends[0]);
    m_write.Reset(ends[1]);
    g_signalPipe = m_write.Get();
    SetHandler(SIGCHLD, OnSignal);
    SetHandler(SIGTERM, OnSignal);
    SetHandler(SIGINT, OnSignal);
    SetHandler(SIGHUP, OnSignal);
    SetHandler(SIGPIPE, SIG_IGN);
    return {};
}

std::vector<int> SignalPipe::Take() {
    std::vector<int> signals;
    unsigned char bytes[64];
    ssize_t got;
    while ((got = read(m_read.Get(), bytes, sizeof(bytes))) > 0) {
        signals.insert(signals.end(), bytes, bytes + got);
    }
    return signals;
}

pid_t ForkChild() {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = fork();
    if (pid == 0) {
        DefaultHandlers();
    }
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return pid;
}

void KeepOnlyDescriptors(std::vector<int> kept) {
    // The C library's syslog keeps its socket's number: closed under it, the
    // number goes to the next file opened (the store), which its next line
    // would be sent to and then closed. It forgets the socket first.
    closelog();
    kept.erase(std::remove_if(kept.begin(), kept.end(), [](int fd) { return fd <= 2; }), kept.end());
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    unsigned from = 3;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from && close_range(from, static_cast<unsigned>(fd) - 1, 0) != 0) {
            CloseListedBut(kept);
            return;
        }
        from = static_cast<unsigned>(fd) + 1;
    }
    if (close_range(from, ~0U, 0) != 0) {
        CloseListedBut(kept);
    }
}

bool KeepParent(pid_t parent) {
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

std::string DescribeEnd(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        return std::string("by signal ") + std::to_string(WTERMSIG(waitStatus)) + " (" +
               strsignal(WTERMSIG(waitStatus)) + ")";
    }
    return "with status " + std::to_string(WEXITSTATUS(waitStatus));
}

}  // namespace srv
