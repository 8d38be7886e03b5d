/*
 * Translates errno values into the library's codes and remembers the last code for each thread.
 * SetLastError stores the code that WfmLibGetErr later returns on the same thread, and sets errno
 * beside it.
 */
#include "wfm_error.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "host/webfm.h"

namespace wfm {
namespace {

thread_local int t_lastError = kOk;

struct ErrnoCode {
    int err;
    int code;
};

// Several errno values may share a code, so the mapping cannot be reversed: EXDEV and ELOOP both
// become kErrOutsideFolder.
constexpr ErrnoCode kErrnoCodes[] = {
    {0, kOk},
    {EINVAL, kErrInvalidArgument},
    {EACCES, kErrPermissionDenied},
    {EPERM, kErrPermissionDenied},
    {ENOENT, kErrNotFound},
    {ENOTDIR, kErrNotFound},
    {EXDEV, kErrOutsideFolder},
    {ELOOP, kErrOutsideFolder},
    {EISDIR, kErrNotRegularFile},
    {ENXIO, kErrNotRegularFile},
    {EFBIG, kErrFileTooLarge},
    {EOVERFLOW, kErrFileTooLarge},
    {EILSEQ, kErrInvalidName},
    {ENAMETOOLONG, kErrNameTooLong},
    {ENOMEM, kErrNoMemory},
    {EMFILE, kErrTooManyFiles},
    {ENFILE, kErrTooManyFiles},
    {EIO, kErrIo},
    {ENOSYS, kErrNotSupported},
    {EOPNOTSUPP, kErrNotSupported},
    {EAGAIN, kErrTryAgain},
    {EINTR, kErrTryAgain},
    {EBUSY, kErrTryAgain},
};

}  // namespace

int CodeForErrno(int err) {
    for (const ErrnoCode& entry : kErrnoCodes) {
        if (entry.err == err) {
            return entry.code;
        }
    }
    // An errno without an entry, such as ENOSPC, ends here.
    return kErrUnknown;
}

void SetLastError(int code, int err) {
    t_lastError = code;
    errno = err;
}

}  // namespace wfm

int WfmLibGetErr() {
    return wfm::t_lastError;
}

// Only translates and logs: the code is not stored for WfmLibGetErr. With both texts null nothing
// is logged.
int WfmParseErrnoToError(int err, const char* path, const char* operation) {
    int code = wfm::CodeForErrno(err);
    if (path != nullptr || operation != nullptr) {
        syslog(LOG_DEBUG, "webfm: %s %s: %s (code %d)", operation != nullptr ? operation : "access",
               path != nullptr ? path : "-", std::strerror(err), code);
    }
    return code;
}
