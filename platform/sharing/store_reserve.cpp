#include "store_reserve.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

namespace sharing {
namespace {

// A few write transactions of the store with their log and index: more
// than a revocation, a password change or a folder's removal needs.
constexpr int64_t kReserveBytes = 4 << 20;

int64_t FreeBytes(const std::string& storePath) {
    struct statvfs disk {};
    size_t slash = storePath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : storePath.substr(0, slash + 1);
    if (statvfs(folder.c_str(), &disk) != 0) {
        return -1;
    }
    return static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
}

}  // namespace

std::string ReservePath(const std::string& storePath) {
    return storePath + ".reserve";
}

void KeepReserve(const std::string& storePath) {
    const std::string path = ReservePath(storePath);
    if (access(path.c_str(), F_OK) == 0) {
        return;
    }
    if (FreeBytes(storePath) < 4 * kReserveBytes) {
        return;  // no room to spare: taking it would make the disk full
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    // Blocks that are really taken (not a sparse file), so that removing
    // the file gives them back.
    bool taken = posix_fallocate(fd, 0, kReserveBytes) == 0;
    close(fd);
    if (!taken) {
        unlink(path.c_str());
    }
}

bool ReleaseReserve(const std::string& storePath) {
    int64_t free = FreeBytes(storePath);
    return free >= 0 && free < kReserveBytes && unlink(ReservePath(storePath).c_str()) == 0;
}

}  // namespace sharing
