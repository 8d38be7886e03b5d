#include "stdout_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/common/full_io.h"

namespace fw {
namespace {

// One memory file for the process, rewound after each capture: making and
// tearing down a file per request cost a worker more than its module's
// cache hit. Process-wide like the descriptor 1 it stands in for.
UniqueFd& KeptMemory() {
    static UniqueFd memory;
    return memory;
}

// A file that grew past this gives its pages back; a smaller one keeps them,
// since freeing and taking them again cost each request more than the write.
constexpr off_t kKeptBytes = 1 << 20;

// At its start for the next capture (what lies beyond is an older reply's,
// never read: a capture ends at its own offset), emptied first when it grew
// past kKeptBytes or its end is unknown (end < 0), or dropped.
void Rewind(UniqueFd& memory, off_t end) {
    const bool empty = end < 0 || end > kKeptBytes;
    if (memory.Valid() && ((empty && ftruncate(memory.Get(), 0) != 0) || lseek(memory.Get(), 0, SEEK_SET) != 0)) {
        memory.Reset();
    }
}

// Where the capture's writes ended: descriptor 1 shares the memory file's
// offset. A module that moves it back within what it wrote is not told apart.
off_t CapturedEnd(int memory) {
    return lseek(memory, 0, SEEK_CUR);
}

}  // namespace

StdoutCapture::~StdoutCapture() {
    if (m_active) {
        Restore();
        Rewind(KeptMemory(), -1);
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

bool StdoutCapture::Finish(CapturedOutput& captured, std::string& error, size_t readBackBytes, size_t startBytes) {
    captured = CapturedOutput();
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
        Rewind(KeptMemory(), -1);
        return false;
    }
    const off_t end = CapturedEnd(m_memory);
    if (end < 0) {
        error = std::string("the reply's length: ") + std::strerror(errno);
        Rewind(KeptMemory(), end);
        return false;
    }
    captured.size = static_cast<uint64_t>(end);
    // Past readBackBytes only the start is read back, and the memory file is
    // taken from the process: it travels with the reply, so nothing may
    // rewind or write it again.
    const bool handOver = captured.size > readBackBytes;
    captured.bytes.resize(handOver ? std::min(static_cast<size_t>(end), startBytes) : static_cast<size_t>(end));
    ssize_t got = common::ReadFull(m_memory, captured.bytes.data(), captured.bytes.size(), 0);
    if (got != static_cast<ssize_t>(captured.bytes.size())) {
        error = std::string("reading the reply back: ") + (got < 0 ? std::strerror(errno) : "short file");
        captured.bytes.clear();
        Rewind(KeptMemory(), handOver ? -1 : end);
        return false;
    }
    if (handOver) {
        captured.file = std::move(KeptMemory());
    } else {
        Rewind(KeptMemory(), end);
    }
    return true;
}

bool StdoutCapture::Finish(std::string& captured, std::string& error) {
    CapturedOutput output;
    const bool kept = Finish(output, error);
    captured = std::move(output.bytes);
    return kept;
}

}  // namespace fw
