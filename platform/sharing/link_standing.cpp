#include "link_standing.h"

#include <pwd.h>

namespace sharing {
namespace {

constexpr int64_t kRecheckMs = 1000;
constexpr size_t kMaxEntries = 4096;

}  // namespace

const char* StandingText(Standing standing) {
    switch (standing) {
        case Standing::Good:
            return "";
        case Standing::FolderGone:
            return "folder removed";
        case Standing::GrantGone:
            return "grant revoked";
        case Standing::OwnerGone:
            return "owner deleted";
        case Standing::OwnerReplaced:
            return "owner replaced";
    }
    return "";
}

std::string FolderOfLinkPath(const std::string& path) {
    size_t start = path.find_first_not_of('/');
    if (start == std::string::npos) {
        return std::string();
    }
    size_t end = path.find('/', start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Standing StandingOf(const ZEDA::LinkInfo& link, int64_t ownerUid, const std::vector<cfg::SharedFolder>& folders,
                    const std::optional<int64_t>& currentUid, const cfg::SharedFolder** folder) {
    const std::string name = FolderOfLinkPath(link.GetFilePath());
    const cfg::SharedFolder* found = nullptr;
    for (const cfg::SharedFolder& candidate : folders) {
        if (candidate.name == name) {
            found = &candidate;
        }
    }
    if (folder != nullptr) {
        *folder = found;
    }
    if (found == nullptr) {
        return Standing::FolderGone;
    }
    if (found->AccessOf(link.GetOwner()) == cfg::Access::None) {
        return Standing::GrantGone;
    }
    if (!currentUid) {
        return Standing::OwnerGone;
    }
    return *currentUid == ownerUid ? Standing::Good : Standing::OwnerReplaced;
}

std::optional<int64_t> CurrentUidOf(const std::string& name) {
    char buffer[16384];
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return static_cast<int64_t>(found->pw_uid);
}

bool OwnerUids::DatabaseChanged() {
    struct stat file {};
    if (::stat("/etc/passwd", &file) != 0) {
        return true;
    }
    bool changed = file.st_ino != m_inode || file.st_mtim.tv_sec != m_modified.tv_sec ||
                   file.st_mtim.tv_nsec != m_modified.tv_nsec;
    m_inode = file.st_ino;
    m_modified = file.st_mtim;
    return changed;
}

std::optional<int64_t> OwnerUids::Lookup(const std::string& name, int64_t nowMs, bool fileSeenMomentsAgo) {
    if ((!fileSeenMomentsAgo && DatabaseChanged()) || m_entries.size() > kMaxEntries) {
        m_entries.clear();
    }
    auto known = m_entries.find(name);
    if (known != m_entries.end() && nowMs - known->second.checkedMs < kRecheckMs && nowMs >= known->second.checkedMs) {
        return known->second.uid;
    }
    Entry entry{CurrentUidOf(name), nowMs};
    m_entries[name] = entry;
    return entry.uid;
}

}  // namespace sharing
