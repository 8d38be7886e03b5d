// Whole reads and writes on a descriptor: the loops that go on after a
// signal interrupts and after the kernel moves fewer bytes than asked.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace common
