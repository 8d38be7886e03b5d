// Ownership of one directory stream.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "unique_fd.h"

namespace common {

// Reads a directory's entries and closes its descriptor when destroyed.
// The descriptor is close-on-exec, so no program a child runs inherits it.
class DirStream {
public:
    // Over the directory dirFd is open on, from its first entry, through a
    // close-on-exec copy of dirFd: dirFd stays the caller's, and shares its
    // offset with the stream while both are open. Not Valid, with errno
    // set, when the copy cannot be made or dirFd is no readable directory.
    static DirStream Of(int dirFd) {
        return DirStream(UniqueFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)));
    }
    // Over fd, a directory opened close-on-exec, from its first entry; the
    // stream takes fd.
    static DirStream Taking(UniqueFd fd) { return DirStream(std::move(fd)); }

    DirStream(DirStream&& other) noexcept : m_dir(std::exchange(other.m_dir, nullptr)) {}
    DirStream& operator=(DirStream&& other) noexcept {
        if (this != &other) {
            Close();
            m_dir = std::exchange(other.m_dir, nullptr);
        }
        return *this;
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() { Close(); }

    bool Valid() const { return m_dir != nullptr; }
    // The next entry; nullptr at the end (errno 0) or on an error (errno set).
    const dirent* Next() {
        errno = 0;
        return m_dir == nullptr ? nullptr : ::readdir(m_dir);
    }
    int Fd() const { return m_dir == nullptr ? -1 : ::dirfd(m_dir); }

private:
    explicit DirStream(UniqueFd fd) {
        if (!fd.Valid()) {
            return;
        }
        m_dir = ::fdopendir(fd.Get());
        if (m_dir == nullptr) {
            return;  // fd closes with errno as fdopendir left it
        }
        fd.Release();
        ::rewinddir(m_dir);
    }
    void Close() {
        if (m_dir != nullptr) {
            ::closedir(m_dir);
            m_dir = nullptr;
        }
    }

    DIR* m_dir = nullptr;
};

}  // namespace common
