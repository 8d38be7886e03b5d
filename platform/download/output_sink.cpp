#include "output_sink.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/common/full_io.h"

namespace dl {

bool DescriptorSink::Write(std::string_view bytes) { return common::WriteAll(m_fd, bytes); }

bool DescriptorSink::CopyFrom(int fd, int64_t offset, int64_t length) {
    off_t at = static_cast<off_t>(offset);
    int64_t left = length;
    while (left > 0) {
        ssize_t sent = sendfile(m_fd, fd, &at, static_cast<size_t>(left > (1 << 30) ? (1 << 30) : left));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS) && left == length) {
            break;  // a sink sendfile cannot write to: copy through memory
        }
        if (sent <= 0) {
            return false;
        }
        left -= sent;
    }
    std::vector<char> buffer(left > 0 ? 1 << 20 : 0);
    while (left > 0) {
        ssize_t got = pread(fd, buffer.data(), static_cast<size_t>(left < (1 << 20) ? left : (1 << 20)), at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || !Write(std::string_view(buffer.data(), static_cast<size_t>(got)))) {
            return false;
        }
        at += got;
        left -= got;
    }
    return true;
}

}  // namespace dl
