// Sorted listings kept in the process, so that a page of a large folder
// costs opening the folder and copying the page, not reading and classifying
// every entry again. A process serves one owner (or the commands), so what
// it keeps is that owner's.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "folder_reading.h"
#include "host/webfm.h"
#include "host/webfm_list.h"
#include "path_resolver.h"
#include "user_identity.h"
#include "wfm_error.h"

namespace wfm {
namespace {

// Enough for the folders one visitor pages through and a few more; the
// oldest listing goes first.
constexpr size_t kKeptListings = 16;

struct Listing {
    std::string key;    // folder path, order and user
    std::string token;  // what the listing depends on, as a text
    std::vector<WfmFolderEntry> entries;
};

// Most recently used first.
struct Kept {
    std::mutex lock;
    std::list<std::shared_ptr<const Listing>> listings;
};

Kept& KeptListings() {
    static Kept kept;
    return kept;
}

uint64_t Mixed(uint64_t hash, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        hash = (hash ^ ((value >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
    }
    return hash;
}

// Changes whenever an entry of the folder is added, removed or renamed (its
// change time), and whenever the user's access to the shared folder does.
std::string TokenOf(const struct stat& folder, cfg::Access access, WfmSortOrder order) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint64_t value :
         {static_cast<uint64_t>(folder.st_dev), static_cast<uint64_t>(folder.st_ino),
          static_cast<uint64_t>(folder.st_ctim.tv_sec), static_cast<uint64_t>(folder.st_ctim.tv_nsec),
          static_cast<uint64_t>(folder.st_mtim.tv_sec), static_cast<uint64_t>(folder.st_mtim.tv_nsec),
          static_cast<uint64_t>(access), static_cast<uint64_t>(order)}) {
        hash = Mixed(hash, value);
    }
    char text[20];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::shared_ptr<const Listing> FindKept(const std::string& key, const std::string& token) {
    Kept& kept = KeptListings();
    std::lock_guard<std::mutex> guard(kept.lock);
    for (auto it = kept.listings.begin(); it != kept.listings.end(); ++it) {
        if ((*it)->key == key && (*it)->token == token) {
            std::shared_ptr<const Listing> found = *it;
            kept.listings.splice(kept.listings.begin(), kept.listings, it);
            return found;
        }
    }
    return nullptr;
}

void Keep(std::shared_ptr<const Listing> listing) {
    Kept& kept = KeptListings();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.listings.push_front(std::move(listing));
    if (kept.listings.size() > kKeptListings) {
        kept.listings.pop_back();
    }
}

int CurrentListing(const char* path, WfmSortOrder order, const std::string& token, const std::string& userName,
                   std::shared_ptr<const Listing>& out, const cfg::SharedFolder*& folder) {
    RequestPath parts;
    if (int code = SplitRequestPath(path, parts); code != kOk) {
        return code;
    }
    folder = cfg::CurrentConfig().FindFolder(parts.folder);
    if (folder == nullptr) {
        return Failed(kErrNoSuchFolder, ENOENT);
    }
    const std::string key = std::string(path) + '\n' + std::to_string(order) + '\n' + userName;
    return RunCodeAsUser(userName, [&]() -> int {
        UniqueFd fd;
        if (int code = OpenListedFolder(*folder, parts.rest, fd); code != kOk) {
            return code;
        }
        struct stat info {};
        if (fstat(fd.Get(), &info) != 0) {
            return Failed(CodeForErrno(errno), errno);
        }
        if (!token.empty() && (out = FindKept(key, token))) {
            return kOk;
        }
        const std::string current = TokenOf(info, folder->AccessOf(userName), order);
        if ((out = FindKept(key, current))) {
            return kOk;
        }
        auto made = std::make_shared<Listing>();
        made->key = key;
        made->token = current;
        if (int code = ReadListedFolder(std::move(fd), made->entries); code != kOk) {
            return code;
        }
        WfmSortFolderEntries(made->entries, order);
        out = made;
        Keep(made);
        return kOk;
    });
}

}  // namespace
}  // namespace wfm

int WfmListFolderPage(const char* path, WfmSortOrder order, uint64_t offset, uint64_t limit,
                      const std::string& token, WfmFolderPage& page, std::string& shareDir,
                      const std::string& userName, const char* charset) {
    using namespace wfm;
    page = WfmFolderPage();
    shareDir.clear();
    if (path == nullptr || !IsUtf8Charset(charset) || (order != WFM_SORT_NAME && order != WFM_SORT_DATE)) {
        SetLastError(kErrInvalidArgument, EINVAL);
        return 0;
    }
    std::shared_ptr<const Listing> listing;
    const cfg::SharedFolder* folder = nullptr;
    if (int code = CurrentListing(path, order, token, userName, listing, folder); code != kOk) {
        SetLastError(code, errno);
        return 0;
    }
    const std::vector<WfmFolderEntry>& all = listing->entries;
    const uint64_t first = offset < all.size() ? offset : all.size();
    const uint64_t end = first + (limit < all.size() - first ? limit : all.size() - first);
    page.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(end));
    page.total = all.size();
    page.token = listing->token;
    shareDir = folder->directory;
    SetLastError(kOk, 0);
    return 1;
}
