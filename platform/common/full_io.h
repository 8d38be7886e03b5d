// Whole reads and writes on a descriptor: the loops that go on after a
// signal interrupts and after the kernel moves fewer bytes than asked.
#pragma once

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Writes all of data at the descriptor's offset. False with errno set; a
// write that takes no byte counts as EIO rather than being tried forever.
inline bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Reads length bytes into buffer, from offset on with pread (the
// descriptor's own offset stays where it is), or from the descriptor's
// offset with read when offset is negative. The count read, less than
// length only at the end of the file; -1 with errno set on an error.
inline ssize_t ReadFull(int fd, void* buffer, size_t length, off_t offset = -1) {
    char* into = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t got = offset < 0 ? ::read(fd, into + done, length - done)
                                 : ::pread(fd, into + done, length - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// True when ReadFull filled all of length.
inline bool ReadExactly(int fd, void* buffer, size_t length, off_t offset = -1) {
    return ReadFull(fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

// Waits up to timeoutMs for fd, which took nothing for now (EAGAIN), to
// have room.
inline bool AwaitRoom(int fd, int timeoutMs) {
    pollfd wait{fd, POLLOUT, 0};
    return ::poll(&wait, 1, timeoutMs) > 0;
}

// As WriteAll, on a descriptor that may take nothing for a while (a
// non-blocking socket or pipe): waits up to timeoutMs at a time for room;
// false when none came as long. A blocking descriptor never waits here.
inline bool WriteAllWaiting(int fd, std::string_view data, int timeoutMs = 1000) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            if (!AwaitRoom(fd, timeoutMs)) {
                return false;
            }
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Writes length bytes of file from offset (the file's own offset stays
// where it is) to out: the kernel copies them (sendfile) where out takes
// that, else they go through a buffer; waits for room as WriteAllWaiting
// does. False when out fails or takes nothing as long, and when the file
// holds fewer bytes (cut short meanwhile).
inline bool SendFileRange(int out, int file, uint64_t offset, uint64_t length, int timeoutMs = 1000) {
    constexpr uint64_t kChunk = 1u << 20;
    off_t at = static_cast<off_t>(offset);
    uint64_t left = length;
    while (left > 0) {
        ssize_t sent = ::sendfile(out, file, &at, static_cast<size_t>(std::min<uint64_t>(left, 1u << 30)));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno == EAGAIN) {
            if (!AwaitRoom(out, timeoutMs)) {
                return false;
            }
            continue;
        }
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS) && left == length) {
            break;  // a descriptor sendfile cannot write to: through a buffer
        }
        if (sent <= 0) {
            return false;
        }
        left -= static_cast<uint64_t>(sent);
    }
    std::string buffer;
    while (left > 0) {
        buffer.resize(static_cast<size_t>(std::min(left, kChunk)));
        if (!ReadExactly(file, buffer.data(), buffer.size(), at) || !WriteAllWaiting(out, buffer, timeoutMs)) {
            return false;
        }
        at += static_cast<off_t>(buffer.size());
        left -= buffer.size();
    }
    return true;
}

}  // namespace common
