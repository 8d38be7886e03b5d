// Whether a link that is neither revoked nor expired still serves: its
// folder and its owner's grant on it must still be in the store, and its
// owner's name must still stand for the account it was made for.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/link_info.h"
#include "platform/config/config.h"

namespace sharing {

enum class Standing { Good, FolderGone, GrantGone, OwnerGone, OwnerReplaced };

// "folder removed" and the like, for link list; "" for Good.
const char* StandingText(Standing standing);

// The shared folder a link's path names: its first component.
std::string FolderOfLinkPath(const std::string& path);

// currentUid: the uid the owner's name stands for now, nullopt when no
// account has it. folder: the link's folder when there is one.
Standing StandingOf(const ZEDA::LinkInfo& link, int64_t ownerUid, const std::vector<cfg::SharedFolder>& folders,
                    const std::optional<int64_t>& currentUid, const cfg::SharedFolder** folder = nullptr);

// The uids of owners' names, looked up again once the user database file
// changes, and at least every second for accounts from other sources.
// fileSeenMomentsAgo: the caller looked at the file a moment ago and lets
// it stand until its own next look (a front, whose admission only routes).
class OwnerUids {
public:
    std::optional<int64_t> Lookup(const std::string& name, int64_t nowMs, bool fileSeenMomentsAgo = false);

private:
    struct Entry {
        std::optional<int64_t> uid;
        int64_t checkedMs = 0;
    };
    bool DatabaseChanged();

    std::map<std::string, Entry> m_entries;
    struct timespec m_modified {};
    ino_t m_inode = 0;
};

// Looks the name up in the system's user database, every time.
std::optional<int64_t> CurrentUidOf(const std::string& name);

}  // namespace sharing
