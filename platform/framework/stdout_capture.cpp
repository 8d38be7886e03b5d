#include "stdout_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/common/full_io.h"

namespace fw {
namespace {

// One memory file for the process, emptied after each capture: making and
// tearing down a file per request cost a worker more than its module's
// cache hit. Process-wide like the descriptor 1 it stands in for.
UniqueFd& KeptMemory() {
    static UniqueFd memory;
    return memory;
}

// Empty and at its start for the next capture, or dropped.
void Empty(UniqueFd& memory) {
    if (memory.Valid() && (ftruncate(memory.Get(), 0) != 0 || lseek(memory.Get(), 0, SEEK_SET) != 0)) {
        memory.Reset();
    }
}

}  // namespace

StdoutCapture::~StdoutCapture() {
    if (m_active) {
        Restore();
        Empty(KeptMemory());
    }
}

bool StdoutCapture::Start(std::string& error) {
    std::fflush(stdout);
    UniqueFd& memory = KeptMemory();
    if (!memory.Valid()) {
        memory.Reset(memfd_create("zeda-reply", MFD_CLOEXEC));
    }
    if (!memory.Valid()) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return false;
    }
    m_memory = memory.Get();
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    m_stdoutWasClosed = saved < 0 && errno == EBADF;
    if (saved < 0 && !m_stdoutWasClosed) {
        error = std::string("dup of standard output: ") + std::strerror(errno);
        return false;
    }
    m_saved.Reset(saved);
    if (dup2(m_memory, STDOUT_FILENO) < 0) {
        error = std::string("dup2 onto standard output: ") + std::strerror(errno);
        m_saved.Reset();
        return false;
    }
    m_active = true;
    return true;
}

void StdoutCapture::Restore() {
    if (m_stdoutWasClosed) {
        close(STDOUT_FILENO);
    } else {
        dup2(m_saved.Get(), STDOUT_FILENO);
    }
    m_saved.Reset();
    m_active = false;
}

bool StdoutCapture::Finish(std::string& captured, std::string& error) {
    captured.clear();
    if (!m_active) {
        error = "standard output is not being captured";
        return false;
    }
    bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    int flushErrno = errno;
    std::clearerr(stdout);
    Restore();
    if (!flushed) {
        error = std::string("writing the reply: ") + std::strerror(flushErrno);
        Empty(KeptMemory());
        return false;
    }
    struct stat info {};
    bool read = fstat(m_memory, &info) == 0;
    if (!read) {
        error = std::string("fstat of the reply: ") + std::strerror(errno);
    } else {
        captured.resize(static_cast<size_t>(info.st_size));
        ssize_t got = common::ReadFull(m_memory, captured.data(), captured.size(), 0);
        read = got == static_cast<ssize_t>(captured.size());
        if (!read) {
            error = std::string("reading the reply back: ") + (got < 0 ? std::strerror(errno) : "short file");
        }
    }
    Empty(KeptMemory());
    return read;
}

}  // namespace fw
