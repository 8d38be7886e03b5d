// The entries of a folder inside a shared folder. As with files, the walk is
// the kernel's: the folder is opened with openat2 beneath the shared
// folder's directory, and every entry is judged through that descriptor,
// never through a name built from text.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/webfm.h"
#include "folder_reading.h"
#include "folder_walk.h"
#include "host/webfm_list.h"
#include "path_resolver.h"
#include "platform/common/dir_stream.h"
#include "unique_fd.h"
#include "user_identity.h"
#include "utf8.h"
#include "wfm_error.h"

namespace wfm {
namespace {

// Unlike a file, a folder may be reached through a symbolic link as its
// last component (a link listed as a folder must open); the kernel still
// keeps the whole walk beneath the shared folder's directory.
int OpenFolderBeneath(const cfg::SharedFolder& folder, const std::string& rest, UniqueFd& out) {
    return OpenInFolder(folder, rest, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, out);
}

std::optional<WfmFolderEntry> FolderEntry(const std::string& name, const struct stat& info) {
    return WfmFolderEntry{name, WFM_ENTRY_FOLDER, 0, static_cast<int64_t>(info.st_mtim.tv_sec)};
}

// Judged with the calling thread's credentials: those of the user the
// listing is made for.
bool MayOpen(int dirFd, const std::string& name, int mode) {
    return faccessat(dirFd, name.c_str(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// What a visitor may see of one entry: a folder that the user may open, or
// a file that resolution would hand to the producer (regular, not a link, of
// a served type, within the size limit, readable by the user). nullopt for
// everything else, and for an entry that went away meanwhile.
std::optional<WfmFolderEntry> Classify(int folderFd, const std::string& name, int64_t maxFileBytes) {
    struct stat info {};
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(info.st_mode)) {
        // Only a link to a folder beneath the listed one is shown; a link
        // to a file would never be served, since resolution refuses a link
        // as the last component.
        UniqueFd target(OpenAt2Beneath(folderFd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!target.Valid() || fstat(target.Get(), &info) != 0 || !MayOpen(target.Get(), ".", R_OK | X_OK)) {
            return std::nullopt;
        }
        return FolderEntry(name, info);
    }
    if (S_ISDIR(info.st_mode)) {
        return MayOpen(folderFd, name, R_OK | X_OK) ? FolderEntry(name, info) : std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || (maxFileBytes > 0 && info.st_size > maxFileBytes) ||
        !MayOpen(folderFd, name, R_OK)) {
        return std::nullopt;
    }
    WfmEntryKind kind;
    if (isSupportVideo(name.c_str())) {
        kind = WFM_ENTRY_VIDEO;
    } else if (isSupportImage(name.c_str())) {
        kind = WFM_ENTRY_IMAGE;
    } else {
        return std::nullopt;
    }
    return WfmFolderEntry{name, kind, static_cast<int64_t>(info.st_size), static_cast<int64_t>(info.st_mtim.tv_sec)};
}

int ReadFolder(UniqueFd folder, std::vector<WfmFolderEntry>& entries) {
    common::DirStream dir = common::DirStream::Taking(std::move(folder));
    if (!dir.Valid()) {
        return Failed(CodeForErrno(errno), errno);
    }
    const int64_t maxFileBytes = cfg::CurrentConfig().limits.maxFileBytes;
    for (;;) {
        const dirent* entry = dir.Next();
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        // "." and ".." go with the hidden names.
        if (name.empty() || name[0] == '.' || !IsValidUtf8(name)) {
            continue;
        }
        if (std::optional<WfmFolderEntry> seen = Classify(dir.Fd(), name, maxFileBytes)) {
            entries.push_back(std::move(*seen));
        }
    }
    if (errno != 0) {
        return Failed(CodeForErrno(errno), errno);
    }
    return kOk;
}

int ListBeneath(const cfg::SharedFolder& folder, const std::string& rest, std::vector<WfmFolderEntry>& entries) {
    UniqueFd fd;
    if (int code = OpenFolderBeneath(folder, rest, fd); code != kOk) {
        return code;
    }
    return ReadFolder(std::move(fd), entries);
}

int ListRequestPath(const char* path, const std::string& userName, std::vector<WfmFolderEntry>& entries,
                    const cfg::SharedFolder*& folder) {
    RequestPath parts;
    if (int code = SplitRequestPath(path, parts); code != kOk) {
        return code;
    }
    folder = cfg::CurrentConfig().FindFolder(parts.folder);
    if (folder == nullptr) {
        return Failed(kErrNoSuchFolder, ENOENT);
    }
    return RunCodeAsUser(userName, [&] { return ListBeneath(*folder, parts.rest, entries); });
}

// The walk below one opened folder. Every folder on the way down stays in
// ancestors, so a symbolic link back up is seen for what it is.
class Walker {
public:
    Walker(const WalkBounds& bounds, const std::function<bool(const WalkedFile&)>& visit)
        : m_bounds(bounds), m_visit(visit) {}

    // False once the visitor asked to stop, or the walk entered its
    // bound of folders.
    bool Walk(UniqueFd folder, const std::string& prefix, int depth) {
        struct stat self {};
        if (fstat(folder.Get(), &self) != 0 || OnTheWayDown(self)) {
            return true;
        }
        if (++m_folders > m_bounds.maxFolders) {
            return false;
        }
        UniqueFd reading(dup(folder.Get()));
        std::vector<WfmFolderEntry> entries;
        if (!reading.Valid() || ReadFolder(std::move(reading), entries) != kOk) {
            return true;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const WfmFolderEntry& a, const WfmFolderEntry& b) { return a.name < b.name; });
        for (const WfmFolderEntry& entry : entries) {
            if (entry.kind != WFM_ENTRY_FOLDER && !VisitFile(folder.Get(), prefix + entry.name)) {
                return false;
            }
        }
        if (depth >= m_bounds.maxDepth) {
            return true;
        }
        m_ancestors.emplace_back(self.st_dev, self.st_ino);
        for (const WfmFolderEntry& entry : entries) {
            if (entry.kind != WFM_ENTRY_FOLDER) {
                continue;
            }
            UniqueFd sub(OpenAt2Beneath(folder.Get(), entry.name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (sub.Valid() && !Walk(std::move(sub), prefix + entry.name + "/", depth + 1)) {
                return false;
            }
        }
        m_ancestors.pop_back();
        return true;
    }

    bool PastTheFolderBound() const { return m_folders > m_bounds.maxFolders; }

private:
    bool OnTheWayDown(const struct stat& info) const {
        return std::find(m_ancestors.begin(), m_ancestors.end(), std::make_pair(info.st_dev, info.st_ino)) !=
               m_ancestors.end();
    }

    // The file as resolution would hand it out: opened without following a
    // link, and still a regular file once open. One that changed since it
    // was listed is left out.
    bool VisitFile(int folderFd, const std::string& relativePath) {
        const std::string name = relativePath.substr(relativePath.rfind('/') + 1);
        UniqueFd file(OpenAt2Beneath(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        WalkedFile walked;
        if (!file.Valid() || fstat(file.Get(), &walked.info) != 0 || !S_ISREG(walked.info.st_mode)) {
            return true;
        }
        walked.relativePath = relativePath;
        walked.fd = file.Get();
        return m_visit(walked);
    }

    const WalkBounds m_bounds;
    const std::function<bool(const WalkedFile&)>& m_visit;
    int64_t m_folders = 0;
    std::vector<std::pair<dev_t, ino_t>> m_ancestors;
};

}  // namespace

int OpenListedFolder(const cfg::SharedFolder& folder, const std::string& rest, UniqueFd& out) {
    return OpenFolderBeneath(folder, rest, out);
}

int ReadListedFolder(UniqueFd folder, std::vector<WfmFolderEntry>& entries) {
    return ReadFolder(std::move(folder), entries);
}

int WalkFolder(const std::string& path, const std::string& userName, const WalkBounds& bounds,
               const std::function<bool(const WalkedFile&)>& visit) {
    RequestPath parts;
    if (int code = SplitRequestPath(path, parts); code != kOk) {
        return code;
    }
    const cfg::SharedFolder* folder = cfg::CurrentConfig().FindFolder(parts.folder);
    if (folder == nullptr) {
        return Failed(kErrNoSuchFolder, ENOENT);
    }
    return RunCodeAsUser(userName, [&]() -> int {
        UniqueFd fd;
        if (int code = OpenFolderBeneath(*folder, parts.rest, fd); code != kOk) {
            return code;
        }
        Walker walker(bounds, visit);
        walker.Walk(std::move(fd), "", 0);
        return walker.PastTheFolderBound() ? Failed(kErrTooManyFiles, EMFILE) : kOk;
    });
}

}  // namespace wfm

int WfmListFolder(const char* path, std::vector<WfmFolderEntry>& entries, std::string& shareDir,
                  const std::string& userName, const char* charset) {
    using namespace wfm;
    entries.clear();
    shareDir.clear();
    if (path == nullptr || !IsUtf8Charset(charset)) {
        SetLastError(kErrInvalidArgument, EINVAL);
        return 0;
    }
    const cfg::SharedFolder* folder = nullptr;
    if (int code = ListRequestPath(path, userName, entries, folder); code != kOk) {
        const int err = errno;
        entries.clear();
        SetLastError(code, err);
        return 0;
    }
    shareDir = folder->directory;
    SetLastError(kOk, 0);
    return 1;
}
