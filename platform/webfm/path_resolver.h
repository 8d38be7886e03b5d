// Resolution of a request path "/<shared folder>/<rest>" to an open file
// beneath the shared folder's directory. Confinement is the kernel's: the
// file is opened with openat2 beneath the folder's directory, never found by
// a textual test of a name.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "unique_fd.h"

namespace wfm {

struct RequestPath {
    std::string folder;  // the shared folder's name
    std::string rest;    // the path below it, without leading "/"; empty for the folder itself
};

// Splits a request path. kOk, or kErrInvalidName for a path that holds a NUL
// or is not UTF-8, kErrInvalidArgument for one that does not begin with "/";
// errno is set on failure.
int SplitRequestPath(std::string_view path, RequestPath& out);

// How a walk beneath a directory takes symbolic links.
enum class Links {
    Beneath,  // followed while they stay beneath it
    Refused,  // none on the way (ELOOP)
};

// openat2 beneath dirFd: no step of the walk may leave it, no magic link may
// be followed, and with Links::Refused no symbolic link at all. A
// descriptor, or -1 with errno set.
int OpenAt2Beneath(int dirFd, const char* path, uint64_t flags, Links links = Links::Beneath);

// The only character set of request paths: UTF-8 (null means the same).
bool IsUtf8Charset(const char* charset);

enum class Want {
    RegularFile,      // what the producer reads
    FileOrDirectory,  // what a link may share
};

struct OpenedFile {
    UniqueFd fd;
    struct stat info {};
};

// Opens rest of folder with the given openat2 flags: beneath the folder's
// directory, or, while a request root is set (request_scope.h), beneath that
// root, refusing with kErrOutsideFolder a rest that is not the root or below
// it, and any walk that would leave it. The root itself is reached through
// no symbolic link: one put in place of a name on its way (by anyone who can
// write the folder) would point the link at another part of the folder.
// Links::Refused refuses symbolic links below the folder as well. kOk or a
// code, with errno set.
int OpenInFolder(const cfg::SharedFolder& folder, const std::string& rest, uint64_t flags, UniqueFd& out,
                 Links links = Links::Beneath);

// Opens rest beneath folder's directory (or the request's root), read-only and with the calling
// thread's credentials, refusing symbolic links as the last component, any
// resolution that leaves the directory (absolute links, "..", links to
// elsewhere), magic links, and every type other than the wanted ones; a
// FIFO, socket or device is refused without blocking. Regular files over
// limits.max_file_bytes are refused. kOk or a code, with errno set.
int OpenBeneath(const cfg::SharedFolder& folder, const std::string& rest, Want want, OpenedFile& out,
                Links links = Links::Beneath);

struct Resolution {
    OpenedFile file;
    const cfg::SharedFolder* folder = nullptr;  // in cfg::CurrentConfig()
    std::string rest;
};

// Resolves a request path of a configured shared folder, opening it with
// the credentials of userName (the process's own when userName is empty).
// A link's path is resolved with Links::Refused, as it will be served.
int ResolveRequestPath(std::string_view path, const std::string& userName, Want want, Resolution& out,
                       Links links = Links::Beneath);

}  // namespace wfm
