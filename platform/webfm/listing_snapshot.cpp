// Sorted listings kept in the process, so that a page of a large folder
// costs opening the folder and copying the page, not reading and classifying
// every entry again. A process serves one owner (or the commands), so what
// it keeps is that owner's. Each listing is also written to the owner's
// cache folder, so that the owner's other processes (several workers, a
// process per request behind a CGI server) find it, and a token keeps its
// pages together whichever of them answers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "folder_reading.h"
#include "host/webfm.h"
#include "host/webfm_list.h"
#include "path_resolver.h"
#include "platform/common/dir_stream.h"
#include "platform/common/full_io.h"
#include "platform/common/path_names.h"
#include "user_identity.h"
#include "wfm_error.h"

namespace wfm {
namespace {

// Enough for the folders one visitor pages through and a few more; the
// oldest listing goes first.
constexpr size_t kKeptListings = 16;
// Listings kept on disk per owner, the oldest removed first.
constexpr size_t kKeptListingFiles = 256;
// A listing file larger than this is not read (a million entries).
constexpr off_t kMaxListingFileBytes = 256LL << 20;
constexpr char kListingsFolder[] = "listings";
constexpr char kListingMagic[] = "zeda-listing 1\n";

struct Listing {
    std::string key;    // folder path, order, user, and the folder itself
    std::string state;  // the folder's times and the user's access, as a text; empty when not known
    std::string token;  // the state and the entries' order, as a text
    std::vector<WfmFolderEntry> entries;
    std::chrono::system_clock::time_point made;  // or its file's time, read from one
};

// An entry's size, time or readability changes without the folder's times:
// a visit that brings no token of its own is given a listing at most this
// old, so that it sees such a change within seconds, while the pages of a
// token already given stay as they were listed.
constexpr auto kFreshFor = std::chrono::seconds(2);

bool Fresh(const Listing& listing) {
    const auto age = std::chrono::system_clock::now() - listing.made;
    return age >= std::chrono::system_clock::duration::zero() && age < kFreshFor;
}

// Most recently used first.
struct Kept {
    std::mutex lock;
    std::list<std::shared_ptr<const Listing>> listings;
};

Kept& KeptListings() {
    static Kept kept;
    return kept;
}

// FNV-1a, a byte at a time.
constexpr uint64_t kHashStart = 0xcbf29ce484222325ULL;

uint64_t MixedByte(uint64_t hash, unsigned char byte) {
    return (hash ^ byte) * 0x100000001b3ULL;
}

uint64_t Mixed(uint64_t hash, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        hash = MixedByte(hash, static_cast<unsigned char>((value >> (8 * i)) & 0xff));
    }
    return hash;
}

uint64_t MixedText(uint64_t hash, const std::string& text) {
    for (unsigned char c : text) {
        hash = MixedByte(hash, c);
    }
    return hash;
}

std::string AsText(uint64_t hash) {
    char text[20];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Changes whenever an entry of the folder is added, removed or renamed (its
// change time), and whenever the user's access to the shared folder does.
std::string StateOf(const struct stat& folder, cfg::Access access, WfmSortOrder order) {
    uint64_t hash = kHashStart;
    for (uint64_t value :
         {static_cast<uint64_t>(folder.st_dev), static_cast<uint64_t>(folder.st_ino),
          static_cast<uint64_t>(folder.st_ctim.tv_sec), static_cast<uint64_t>(folder.st_ctim.tv_nsec),
          static_cast<uint64_t>(folder.st_mtim.tv_sec), static_cast<uint64_t>(folder.st_mtim.tv_nsec),
          static_cast<uint64_t>(access), static_cast<uint64_t>(order)}) {
        hash = Mixed(hash, value);
    }
    return AsText(hash);
}

// An entry can come or go without the folder's times changing (a file
// rewritten in place past the size limit, or made readable), so a listing
// made again in the same state may hold other entries: its token then
// differs, and the pages of the token given before stay on the listing they
// began. Sizes and times are left out: they move no entry to another page.
std::string TokenOf(const std::string& state, const std::vector<WfmFolderEntry>& entries) {
    uint64_t hash = MixedText(kHashStart, state);
    for (const WfmFolderEntry& entry : entries) {
        hash = MixedText(Mixed(Mixed(hash, entry.name.size()), static_cast<uint64_t>(entry.kind)), entry.name);
    }
    return AsText(hash);
}

// What TokenOf gives, and so the only text a listing file is looked up by.
bool IsToken(const std::string& text) {
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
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

// The listing of the folder in state that is fresh enough for a visit
// without a token.
std::shared_ptr<const Listing> FindFresh(const std::string& key, const std::string& state) {
    Kept& kept = KeptListings();
    std::lock_guard<std::mutex> guard(kept.lock);
    for (auto it = kept.listings.begin(); it != kept.listings.end(); ++it) {
        if ((*it)->key == key && (*it)->state == state && Fresh(**it)) {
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
    kept.listings.remove_if([&listing](const std::shared_ptr<const Listing>& old) {
        return old->key == listing->key && old->token == listing->token;
    });
    kept.listings.push_front(std::move(listing));
    if (kept.listings.size() > kKeptListings) {
        kept.listings.pop_back();
    }
}

// <cache>/<owner>/listings, made as the owner, only where the owner's
// folder is the process's own and closed to others; invalid otherwise.
UniqueFd OpenListingsFolder(const std::string& userName) {
    if (userName.empty() || userName.find('/') != std::string::npos || userName[0] == '.') {
        return UniqueFd();
    }
    UniqueFd root(open(cfg::CurrentConfig().CacheDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd owner(root.Valid() ? openat(root.Get(), userName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                : -1);
    struct stat info {};
    if (!owner.Valid() || fstat(owner.Get(), &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        return UniqueFd();
    }
    if (mkdirat(owner.Get(), kListingsFolder, 0700) != 0 && errno != EEXIST) {
        return UniqueFd();
    }
    UniqueFd folder(openat(owner.Get(), kListingsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid() || fstat(folder.Get(), &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        return UniqueFd();
    }
    return folder;
}

std::string KeyHash(const std::string& key) {
    return AsText(MixedText(kHashStart, key));
}

// A token's listing, for its later pages.
std::string ListingFileName(const std::string& key, const std::string& token) {
    return KeyHash(key) + "-" + token;
}

// Another name of the listing last made in state, for a visit without a
// token; never a token's file name, as no token holds a "-".
std::string LatestListingFileName(const std::string& key, const std::string& state) {
    return KeyHash(key) + "-latest-" + state;
}

void PutNumber(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Reads what PutNumber wrote at at, moving at past it; false past the end.
bool TakeNumber(const std::string& in, size_t& at, uint64_t& value) {
    if (in.size() - at < 8) {
        return false;
    }
    value = 0;
    for (int i = 0; i < 8; ++i) {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    at += 8;
    return true;
}

std::string Serialised(const Listing& listing) {
    std::string out = kListingMagic;
    PutNumber(out, listing.key.size());
    out += listing.key;
    PutNumber(out, listing.entries.size());
    for (const WfmFolderEntry& entry : listing.entries) {
        PutNumber(out, static_cast<uint64_t>(entry.kind));
        PutNumber(out, static_cast<uint64_t>(entry.size));
        PutNumber(out, static_cast<uint64_t>(entry.mtime));
        PutNumber(out, entry.name.size());
        out += entry.name;
    }
    return out;
}

// The listing in bytes, when they hold one for key whole; its state and
// token are the caller's to fill in.
std::shared_ptr<Listing> Parsed(const std::string& bytes, const std::string& key,
                                std::chrono::system_clock::time_point made) {
    const size_t magic = std::strlen(kListingMagic);
    if (bytes.compare(0, magic, kListingMagic) != 0) {
        return nullptr;
    }
    size_t at = magic;
    uint64_t length = 0;
    uint64_t count = 0;
    if (!TakeNumber(bytes, at, length) || length != key.size() || bytes.compare(at, length, key) != 0) {
        return nullptr;
    }
    at += length;
    if (!TakeNumber(bytes, at, count) || count > (bytes.size() - at) / 32) {
        return nullptr;
    }
    auto listing = std::make_shared<Listing>();
    listing->key = key;
    listing->made = made;
    listing->entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t kind = 0, size = 0, mtime = 0, nameLength = 0;
        if (!TakeNumber(bytes, at, kind) || !TakeNumber(bytes, at, size) || !TakeNumber(bytes, at, mtime) ||
            !TakeNumber(bytes, at, nameLength) || kind > WFM_ENTRY_VIDEO || nameLength > bytes.size() - at) {
            return nullptr;
        }
        listing->entries.push_back(WfmFolderEntry{bytes.substr(at, nameLength), static_cast<WfmEntryKind>(kind),
                                                  static_cast<int64_t>(size), static_cast<int64_t>(mtime)});
        at += nameLength;
    }
    return at == bytes.size() ? listing : nullptr;
}

std::shared_ptr<Listing> ReadListingFile(int folder, const std::string& key, const std::string& name) {
    if (folder < 0) {
        return nullptr;
    }
    UniqueFd file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.Valid() || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        info.st_size > kMaxListingFileBytes) {
        return nullptr;
    }
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    if (!common::ReadExactly(file.Get(), bytes.data(), bytes.size(), 0)) {
        return nullptr;
    }
    const auto written = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return Parsed(bytes, key,
                  std::chrono::system_clock::time_point(
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(written)));
}

// The token's listing as a process of the owner wrote it.
std::shared_ptr<const Listing> ReadTokensListingFile(int folder, const std::string& key, const std::string& token) {
    if (!IsToken(token)) {
        return nullptr;
    }
    std::shared_ptr<Listing> listing = ReadListingFile(folder, key, ListingFileName(key, token));
    if (listing) {
        listing->token = token;
    }
    return listing;
}

// The listing a process of the owner made last in state, with its time.
std::shared_ptr<const Listing> ReadLatestListingFile(int folder, const std::string& key, const std::string& state) {
    std::shared_ptr<Listing> listing = ReadListingFile(folder, key, LatestListingFileName(key, state));
    if (listing) {
        listing->state = state;
        listing->token = TokenOf(state, listing->entries);
    }
    return listing;
}

// Keeps the newest listings of the folder, up to the bound, with every
// name each has (its token's and its state's).
void TrimListingFiles(int folder) {
    common::DirStream dir = common::DirStream::Of(folder);
    if (!dir.Valid()) {
        return;
    }
    struct Name {
        int64_t mtime;
        ino_t listing;
        std::string name;
        bool operator<(const Name& other) const {
            return std::tie(mtime, listing, name) < std::tie(other.mtime, other.listing, other.name);
        }
    };
    std::vector<Name> names;
    std::vector<ino_t> listings;
    while (const dirent* item = dir.Next()) {
        struct stat info {};
        if (item->d_name[0] != '.' && fstatat(folder, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            names.push_back(Name{static_cast<int64_t>(info.st_mtim.tv_sec), info.st_ino, item->d_name});
            listings.push_back(info.st_ino);
        }
    }
    std::sort(listings.begin(), listings.end());
    const size_t count = static_cast<size_t>(std::unique(listings.begin(), listings.end()) - listings.begin());
    if (count <= kKeptListingFiles) {
        return;
    }
    std::sort(names.begin(), names.end());
    size_t removed = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0 && names[i].listing != names[i - 1].listing && ++removed == count - kKeptListingFiles) {
            break;
        }
        unlinkat(folder, names[i].name.c_str(), 0);
    }
}

// Written whole under a name of its own, then renamed to the token's name
// and, through a second link, to the state's: a reader sees the old file or
// the new one, never part of one.
void WriteListingFile(int folder, const Listing& listing) {
    if (folder < 0) {
        return;
    }
    const std::string name = ListingFileName(listing.key, listing.token);
    const std::string temporary = "." + name + "." + std::to_string(getpid());
    const std::string secondLink = temporary + ".latest";
    UniqueFd file(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.Valid()) {
        return;
    }
    unlinkat(folder, secondLink.c_str(), 0);
    const bool written = common::WriteAll(file.Get(), Serialised(listing)) &&
                         linkat(folder, temporary.c_str(), folder, secondLink.c_str(), 0) == 0 &&
                         renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 &&
                         renameat(folder, secondLink.c_str(), folder,
                                  LatestListingFileName(listing.key, listing.state).c_str()) == 0;
    if (!written) {
        unlinkat(folder, temporary.c_str(), 0);
        unlinkat(folder, secondLink.c_str(), 0);
        return;
    }
    TrimListingFiles(folder);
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
    return RunCodeAsUser(userName, [&]() -> int {
        UniqueFd fd;
        if (int code = OpenListedFolder(*folder, parts.rest, fd); code != kOk) {
            return code;
        }
        struct stat info {};
        if (fstat(fd.Get(), &info) != 0) {
            return Failed(CodeForErrno(errno), errno);
        }
        // A token names a listing of this very folder, as the shared folder
        // and the owner's account stand now: a shared folder removed and
        // added again elsewhere under its name, or a name given to another
        // account, never brings back what was listed before. The path is
        // taken in its one written form: a visitor's "//" or "/./" would
        // otherwise make another copy of the whole folder.
        const std::string key = common::AbsolutePathOf(common::PathNames(path)) + '\n' + std::to_string(order) + '\n' +
                                userName + '\n' + std::to_string(geteuid()) + '\n' + folder->directory + '\n' +
                                std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino);
        // The token's own listing first, wherever it is kept: a process
        // holding the current listing would otherwise answer another
        // process's token with it.
        if (!token.empty() && (out = FindKept(key, token))) {
            return kOk;
        }
        // Opened only once memory has not answered: a fresh listing kept here
        // is the common visit's, and needs none of the folder's system calls.
        UniqueFd files;
        bool filesOpened = false;
        auto listingFiles = [&]() {
            if (!filesOpened) {
                files = OpenListingsFolder(userName);
                filesOpened = true;
            }
            return files.Get();
        };
        if (!token.empty() && (out = ReadTokensListingFile(listingFiles(), key, token))) {
            Keep(out);
            return kOk;
        }
        const std::string state = StateOf(info, folder->AccessOf(userName), order);
        if ((out = FindFresh(key, state))) {
            return kOk;
        }
        if ((out = ReadLatestListingFile(listingFiles(), key, state)) && Fresh(*out)) {
            Keep(out);
            return kOk;
        }
        auto made = std::make_shared<Listing>();
        made->key = key;
        made->state = state;
        made->made = std::chrono::system_clock::now();
        if (int code = ReadListedFolder(std::move(fd), made->entries); code != kOk) {
            return code;
        }
        WfmSortFolderEntries(made->entries, order);
        made->token = TokenOf(state, made->entries);
        WriteListingFile(listingFiles(), *made);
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
