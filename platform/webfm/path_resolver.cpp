#include "path_resolver.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <vector>

#include "descriptor_path.h"
#include "host/webfm.h"
#include "platform/common/path_names.h"
#include "request_scope.h"
#include "resolved_descriptors.h"
#include "user_identity.h"
#include "utf8.h"
#include "wfm_error.h"

namespace wfm {
namespace {

std::string JoinComponents(const std::vector<std::string>& components) {
    std::string joined;
    for (const std::string& component : components) {
        joined += (joined.empty() ? "" : "/") + component;
    }
    return joined;
}

// Where the kernel found the file, for log lines; never opened by name.
std::string DiskPathOf(int fd, const Resolution& resolution) {
    char buffer[PATH_MAX];
    ssize_t length = readlink(DescriptorPath(fd).c_str(), buffer, sizeof(buffer));
    if (length > 0 && static_cast<size_t>(length) < sizeof(buffer)) {
        return std::string(buffer, static_cast<size_t>(length));
    }
    return resolution.folder->directory + "/" + resolution.rest;
}

}  // namespace

int OpenAt2Beneath(int dirFd, const char* path, uint64_t flags, Links links) {
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == Links::Refused ? RESOLVE_NO_SYMLINKS : 0);
    // The kernel answers EAGAIN when a concurrent rename kept it from
    // proving that ".." stayed beneath; trying again is what it asks for.
    for (int attempt = 0;; ++attempt) {
        long fd = syscall(SYS_openat2, dirFd, path, &how, sizeof(how));
        if (fd >= 0 || errno != EAGAIN || attempt == 3) {
            return static_cast<int>(fd);
        }
    }
}

bool IsUtf8Charset(const char* charset) {
    return charset == nullptr || strcasecmp(charset, "UTF-8") == 0 || strcasecmp(charset, "UTF8") == 0;
}

int SplitRequestPath(std::string_view path, RequestPath& out) {
    if (path.find('\0') != std::string_view::npos || !IsValidUtf8(path)) {
        return Failed(kErrInvalidName, EILSEQ);
    }
    if (path.empty() || path[0] != '/') {
        return Failed(kErrInvalidArgument, EINVAL);
    }
    path.remove_prefix(1);
    size_t slash = path.find('/');
    out.folder = std::string(path.substr(0, slash));
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    // A leading "/" would make the rest absolute, which openat2 refuses
    // beneath a directory; "/photos//a.jpg" means "/photos/a.jpg".
    while (!rest.empty() && rest[0] == '/') {
        rest.remove_prefix(1);
    }
    out.rest = std::string(rest);
    return kOk;
}

int OpenInFolder(const cfg::SharedFolder& folder, const std::string& rest, uint64_t flags, UniqueFd& out,
                 Links links) {
    UniqueFd directory(open(folder.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.Valid()) {
        return Failed(CodeForErrno(errno), errno);
    }
    int base = directory.Get();
    std::string below = rest;
    UniqueFd rootDirectory;
    if (std::optional<std::string> root = RequestRoot()) {
        // The link's path is read as its creation wrote it; one in any
        // other form bounds nothing and admits nothing. The request's own
        // names are compared after "." and empty names go, as the module's
        // textual confinement lets "/a/b/./x" and "/a/b//x" through as
        // inside "/a/b"; its ".." is left for openat2 to judge.
        std::optional<std::string> linkPath = common::NormalisedPath(*root);
        RequestPath rootParts;
        if (!linkPath || SplitRequestPath(*linkPath, rootParts) != kOk || rootParts.folder != folder.name) {
            return Failed(kErrOutsideFolder, EXDEV);
        }
        std::vector<std::string> within = common::PathNames(rest);
        const std::vector<std::string> rootComponents = common::PathNames(rootParts.rest);
        if (within.size() < rootComponents.size() ||
            !std::equal(rootComponents.begin(), rootComponents.end(), within.begin())) {
            return Failed(kErrOutsideFolder, EXDEV);
        }
        within.erase(within.begin(), within.begin() + static_cast<std::ptrdiff_t>(rootComponents.size()));
        // The root itself is opened beneath the folder as the link names it,
        // through no symbolic link; what lies below it is opened beneath the
        // root, so that no link on the way can lead back up into the rest of
        // the folder.
        if (!rootComponents.empty() && !within.empty()) {
            rootDirectory = UniqueFd(
                OpenAt2Beneath(base, rootParts.rest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, Links::Refused));
            if (!rootDirectory.Valid()) {
                return Failed(CodeForErrno(errno), errno);
            }
            base = rootDirectory.Get();
        } else if (!rootComponents.empty()) {
            links = Links::Refused;
        }
        below = within.empty() ? rootParts.rest : JoinComponents(within);
    }
    UniqueFd fd(OpenAt2Beneath(base, below.empty() ? "." : below.c_str(), flags, links));
    if (!fd.Valid()) {
        return Failed(CodeForErrno(errno), errno);
    }
    out = std::move(fd);
    return kOk;
}

int OpenBeneath(const cfg::SharedFolder& folder, const std::string& rest, Want want, OpenedFile& out, Links links) {
    if (rest.empty() && want == Want::RegularFile) {
        return Failed(kErrNotRegularFile, EISDIR);
    }
    UniqueFd fd;
    if (int code = OpenInFolder(folder, rest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, fd, links);
        code != kOk) {
        return code;
    }
    if (fstat(fd.Get(), &out.info) != 0) {
        return Failed(CodeForErrno(errno), errno);
    }
    bool regular = S_ISREG(out.info.st_mode);
    if (!regular && !(want == Want::FileOrDirectory && S_ISDIR(out.info.st_mode))) {
        return Failed(kErrNotRegularFile, S_ISDIR(out.info.st_mode) ? EISDIR : EINVAL);
    }
    int64_t limit = cfg::CurrentConfig().limits.maxFileBytes;
    if (regular && limit > 0 && out.info.st_size > limit) {
        return Failed(kErrFileTooLarge, EFBIG);
    }
    out.fd = std::move(fd);
    return kOk;
}

int ResolveRequestPath(std::string_view path, const std::string& userName, Want want, Resolution& out,
                       Links links) {
    RequestPath parts;
    if (int code = SplitRequestPath(path, parts); code != kOk) {
        return code;
    }
    out.folder = cfg::CurrentConfig().FindFolder(parts.folder);
    if (out.folder == nullptr) {
        return Failed(kErrNoSuchFolder, ENOENT);
    }
    out.rest = parts.rest;
    return RunCodeAsUser(userName, [&] { return OpenBeneath(*out.folder, out.rest, want, out.file, links); });
}

}  // namespace wfm

int WfmFullPathGet(const char* path, std::string& realPath, std::string& shareDir, std::string& sharePath,
                   std::string& resolvedPath, const std::string& userName, const char* charset) {
    using namespace wfm;
    realPath.clear();
    shareDir.clear();
    sharePath.clear();
    resolvedPath.clear();
    if (path == nullptr || !IsUtf8Charset(charset)) {
        SetLastError(kErrInvalidArgument, EINVAL);
        return 0;
    }
    Resolution resolution;
    if (int code = ResolveRequestPath(path, userName, Want::RegularFile, resolution); code != kOk) {
        SetLastError(code, errno);
        return 0;
    }
    int fd = resolution.file.fd.Release();
    resolvedPath = DiskPathOf(fd, resolution);
    KeepResolvedDescriptor(fd, ResolvedFile{path, userName, resolvedPath});
    realPath = DescriptorPath(fd);
    shareDir = resolution.folder->directory;
    sharePath = "/" + resolution.folder->name;
    SetLastError(kOk, 0);
    return 1;
}
