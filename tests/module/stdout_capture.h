// Sends the process's standard output to an in-memory file for one scope,
// so that a test sees the exact bytes a module or producer writes.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        m_file = memfd_create("captured-stdout", MFD_CLOEXEC);
        if (m_saved < 0 || m_file < 0 || dup2(m_file, STDOUT_FILENO) < 0) {
            Close();
            throw std::runtime_error("cannot capture standard output");
        }
    }
    ~StdoutCapture() {
        Restore();
        Close();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Bytes that have reached the descriptor; what stdio still buffers is
    // not counted.
    size_t FlushedSize() const {
        struct stat info {};
        return fstat(m_file, &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
    }

    // Everything written, after flushing stdio; standard output is back.
    std::string Finish() {
        Restore();
        std::string text(FlushedSize(), '\0');
        const ssize_t got = pread(m_file, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return text;
    }

private:
    void Restore() {
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
        }
    }
    void Close() {
        if (m_saved >= 0) {
            close(m_saved);
            m_saved = -1;
        }
        if (m_file >= 0) {
            close(m_file);
            m_file = -1;
        }
    }

    int m_saved = -1;
    int m_file = -1;
};
