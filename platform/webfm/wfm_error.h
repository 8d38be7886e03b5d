// The file-manager library's error codes: what WfmLibGetErr() and
// WfmParseErrnoToError() report. The numbers are part of the library's
// interface; they never change meaning.
#pragma once

#include <cerrno>

namespace wfm {

// code                    errno values mapped to it      also reported for
enum ErrorCode : int {
    kOk = 0,
    kErrUnknown = 1000,           // any errno not listed below
    kErrInvalidArgument = 1001,   // EINVAL                      a null or malformed argument, a charset other than UTF-8
    kErrNoSuchUser = 1002,        //                             a user missing from the system user database
    kErrUserRefused = 1003,       //                             an identity never taken on: uid 0, a gid 0, uid below min_uid
    kErrPermissionDenied = 1004,  // EACCES, EPERM
    kErrNotFound = 1005,          // ENOENT, ENOTDIR
    kErrNoSuchFolder = 1006,      //                             a first path component that names no shared folder
    kErrOutsideFolder = 1007,     // EXDEV, ELOOP                a path whose resolution leaves the folder or ends in a link
    kErrNotRegularFile = 1008,    // EISDIR, ENXIO               a directory, FIFO, socket or device where a file is wanted
    kErrFileTooLarge = 1009,      // EFBIG, EOVERFLOW            a file over limits.max_file_bytes
    kErrInvalidName = 1010,       // EILSEQ                      a path that is not UTF-8 or holds a NUL
    kErrNameTooLong = 1011,       // ENAMETOOLONG
    kErrNoMemory = 1012,          // ENOMEM
    kErrTooManyFiles = 1013,      // EMFILE, ENFILE
    kErrIo = 1014,                // EIO
    kErrNotSupported = 1015,      // ENOSYS, EOPNOTSUPP          a kernel without openat2
    kErrTryAgain = 1016,          // EAGAIN, EINTR, EBUSY
    kErrIdentity = 1017,          //                             a switch whose result did not hold (root still reachable)
};

// The code for an errno value, by the table above.
int CodeForErrno(int err);

// Records a failure for WfmLibGetErr() on this thread and sets errno.
void SetLastError(int code, int err);

// code, with errno set to err: the way the resolution helpers fail.
inline int Failed(int code, int err) {
    errno = err;
    return code;
}

}  // namespace wfm
