#include "cache.h"
#include "platform/common/dir_stream.h"
#include "platform/common/full_io.h"
#include "platform/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include <isa-l/crc64.h>
#include <sodium.h>
#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace thumb {
namespace {

constexpr char kEntryMagic[4] = {'Z', 'T', 'H', 'C'};
// 2: the payload's check is a CRC-64 (format 1 held a BLAKE2b digest, which
// cost a cache hit more than reading the entry).
constexpr uint32_t kEntryFormat = 2;
constexpr uint32_t kKindThumbnail = 1;
constexpr uint32_t kKindFailure = 2;
constexpr uint32_t kKindAttempt = 3;
constexpr int64_t kMaxPayloadBytes = 64LL << 20;
constexpr std::time_t kTouchIntervalSeconds = 3600;
// A temporary file this old was left by a process that died while writing.
constexpr std::time_t kStaleTemporarySeconds = 600;
constexpr const char* kTemporaryPrefix = ".tmp.";
// The owner's processes lock one byte of it per thumbnail being made (at
// the key's first bytes as an offset); neither an entry nor a temporary,
// so trimming leaves it.
constexpr const char* kMakingLockName = ".making";

struct EntryHeader {
    char magic[4];
    uint32_t format;
    uint32_t kind;
    uint32_t reserved;
    unsigned char key[32];
    int64_t written;
    uint64_t length;
    // Against damage (a torn or rotted file), not against a writer: only
    // the owner's own processes write the folder. The CRC-64 (ECMA-182) of
    // the payload in the first eight bytes, the rest zero.
    unsigned char check[32];
};
static_assert(sizeof(EntryHeader) == 96, "the entry header is stored as it is laid out");

void Check(std::string_view data, unsigned char (&out)[32]) {
    const uint64_t crc = crc64_ecma_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::memset(out, 0, sizeof(out));
    std::memcpy(out, &crc, sizeof(crc));
}

// Copies the value's raw bytes, so T must be a plain type without padding or pointers. Callers
// cast to fixed-width types where the width could otherwise vary, since a different width would
// give a different digest.
template <typename T>
void Append(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Must accept exactly what CacheKey::Hex produces, 64 lower-case digits. An entry whose name fails
// here is neither counted nor evicted.
bool IsEntryName(const char* name) {
    size_t length = std::strlen(name);
    if (length != 64) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool IsTemporaryName(const char* name) {
    return std::strncmp(name, kTemporaryPrefix, std::strlen(kTemporaryPrefix)) == 0;
}

// Refusing a leading dot excludes "." and "..", and also the ".refused." names that
// PrepareOwnerFolder makes. Refusing a slash keeps the name to one component directly below the
// root.
bool UsableOwnerName(const std::string& owner) {
    return !owner.empty() && owner.size() <= 255 && owner[0] != '.' && owner.find('/') == std::string::npos &&
           owner.find('\0') == std::string::npos;
}

// Each entry carries its folder's descriptor so that entries of several owners can be sorted in
// one list. The descriptors must stay open until eviction has finished.
struct EntryOnDisk {
    int directory;  // borrowed
    std::string name;
    std::time_t used;
    int64_t bytes;
};

// Every entry of one owner's folder; removes stale temporary files on the way.
void CollectEntries(int directory, std::time_t now, std::vector<EntryOnDisk>& entries) {
    common::DirStream dir = common::DirStream::Of(directory);
    while (const dirent* item = dir.Next()) {
        bool temporary = IsTemporaryName(item->d_name);
        if (!temporary && !IsEntryName(item->d_name)) {
            continue;
        }
        struct stat status {};
        if (::fstatat(directory, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        if (temporary) {
            if (now - status.st_mtime > kStaleTemporarySeconds) {
                ::unlinkat(directory, item->d_name, 0);
            }
            continue;
        }
        entries.push_back({directory, item->d_name, status.st_mtime, static_cast<int64_t>(status.st_size)});
    }
}

// Removes the least recently used entries until total is at most maxBytes.
// The cache shares its file system with the store: an entry that would
// take it below the configured floor is not written (a thumbnail can always
// be made again; a revocation must still find room).
bool LeavesFreeSpace(int directory, size_t bytes) {
    // A file system that cannot be measured counts as full. The space compared is what
    // unprivileged processes may use, while the floor is worked out from the total size.
    struct statvfs disk {};
    if (::fstatvfs(directory, &disk) != 0) {
        return false;
    }
    const int64_t block = static_cast<int64_t>(disk.f_frsize);
    const int64_t available = static_cast<int64_t>(disk.f_bavail) * block;
    const int64_t floor = cfg::CurrentConfig().cache.MinFree(static_cast<int64_t>(disk.f_blocks) * block);
    return available - static_cast<int64_t>(bytes) >= floor;
}

// A bound of zero or less means no bound. With entries of 40, 30 and 30 bytes, oldest first, and a
// bound of 50, the first two go and 30 bytes remain. An entry that cannot be removed stays in the
// total, so the loop moves on to newer ones. The count is added to removed, which the caller must
// have set.
int64_t EvictOldest(std::vector<EntryOnDisk>& entries, int64_t total, int64_t maxBytes, int64_t& removed) {
    if (maxBytes <= 0 || total <= maxBytes) {
        return total;
    }
    std::sort(entries.begin(), entries.end(),
              [](const EntryOnDisk& a, const EntryOnDisk& b) { return a.used < b.used; });
    for (const EntryOnDisk& entry : entries) {
        if (total <= maxBytes) {
            break;
        }
        if (::unlinkat(entry.directory, entry.name.c_str(), 0) == 0) {
            total -= entry.bytes;
            ++removed;
        }
    }
    return total;
}

// The byte of the makers' lock that stands for key: its first seven bytes,
// so that the offset stays a positive off_t.
off_t TurnOffset(const CacheKey& key) {
    uint64_t offset = 0;
    for (size_t i = 0; i < 7; ++i) {
        offset = (offset << 8) | key.digest[i];
    }
    return static_cast<off_t>(offset);
}

// The process an attempt names: its pid and its start (clock ticks since
// boot), so that another process given the same pid later is not taken for
// it.
struct Maker {
    int64_t pid = 0;
    uint64_t start = 0;
};

// The text of /proc/PID/stat; none when it cannot be read, which is also
// what a live process hidden from this one gives (/proc mounted with
// hidepid, as the service's ProtectProc=invisible does: a worker is not
// dumpable, having taken on its owner's identity, so the owner's other
// processes do not see it).
std::optional<std::string> StatOf(int64_t pid) {
    UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[1024];
    ssize_t got = fd.Valid() ? ::read(fd.Get(), buffer, sizeof(buffer) - 1) : -1;
    if (got <= 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(got));
}

// Field 22 of a stat text, of a process that has not ended (a killed one
// lingers as a zombie until its parent reaps it). The name before the
// fields, in brackets, may hold spaces and brackets: they are counted from
// the last bracket, the state first.
std::optional<uint64_t> StartIfLive(std::string_view stat) {
    size_t at = stat.rfind(')');
    if (at == std::string_view::npos || at + 2 >= stat.size() || stat[at + 2] == 'Z' || stat[at + 2] == 'X') {
        return std::nullopt;
    }
    for (int field = 2; field < 22 && at != std::string_view::npos; ++field) {
        at = stat.find(' ', at + 1);
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    uint64_t start = 0;
    for (size_t i = at + 1; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
        start = start * 10 + static_cast<uint64_t>(stat[i] - '0');
    }
    return start;
}

bool MakerRuns(std::string_view payload) {
    Maker maker;
    if (payload.size() != sizeof(maker)) {
        return false;
    }
    std::memcpy(&maker, payload.data(), sizeof(maker));
    std::optional<std::string> stat = StatOf(maker.pid);
    if (!stat) {
        // Unseen: a process of that pid that exists may be the maker, hidden,
        // and one taken for ended would have its thumbnail refused while it
        // makes it (a pid given again costs a decode, as without the entry).
        return maker.pid > 0 && (::kill(static_cast<pid_t>(maker.pid), 0) == 0 || errno == EPERM);
    }
    std::optional<uint64_t> start = StartIfLive(*stat);
    return start && *start == maker.start;
}

int64_t Sum(const std::vector<EntryOnDisk>& entries) {
    int64_t total = 0;
    for (const EntryOnDisk& entry : entries) {
        total += entry.bytes;
    }
    return total;
}

}  // namespace

std::string CacheKey::Hex() const {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

CacheKey MakeCacheKey(const FileIdentity& identity, media::Format format, std::string_view sizeName, int rotation,
                      OutputFormat output) {
    // The order and width of these fields are part of the key: changing either turns every
    // existing entry into a miss. An edited file gets a new key through its size or modification
    // time, and its old entry simply lies unused until eviction.
    std::string material = "zeda-thumb";
    Append(material, static_cast<int32_t>(kProducerVersion));
    // Packs the three version parts into one number: parts 1, 2 and 3 give 10203.
    Append(material, static_cast<int32_t>(vips_version(0) * 10000 + vips_version(1) * 100 + vips_version(2)));
    Append(material, static_cast<uint32_t>(avcodec_version()));
    Append(material, static_cast<uint32_t>(avformat_version()));
    Append(material, identity.device);
    Append(material, identity.inode);
    Append(material, identity.size);
    Append(material, identity.mtimeSeconds);
    Append(material, identity.mtimeNanoseconds);
    Append(material, static_cast<int32_t>(format));
    Append(material, static_cast<int32_t>(rotation));
    Append(material, static_cast<int32_t>(output));
    Append(material, static_cast<uint32_t>(sizeName.size()));
    material.append(sizeName);
    CacheKey key;
    crypto_generichash(key.digest.data(), key.digest.size(), reinterpret_cast<const unsigned char*>(material.data()),
                       material.size(), nullptr, 0);
    return key;
}

namespace {

// Why an entry of the cache's root cannot be owner's folder, or empty.
std::string WhyNotTheOwnersFolder(const struct stat& status, uid_t uid) {
    if (!S_ISDIR(status.st_mode)) {
        return "not a folder";
    }
    if (status.st_uid != uid) {
        return "owned by uid " + std::to_string(status.st_uid);
    }
    // Any permission bit for group or others counts: mode 0750 leaves 050 and is refused, mode
    // 0700 leaves 0.
    if ((status.st_mode & 077) != 0) {
        return "open to others";
    }
    return std::string();
}

}  // namespace

bool PrepareOwnerFolder(const std::string& root, const std::string& owner, uid_t uid, gid_t gid) {
    if (!UsableOwnerName(owner)) {
        return false;
    }
    UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd.Valid()) {
        return false;
    }
    // The link itself is examined, not its target, so a symbolic link is reported as not a folder
    // even when it points to a suitable one.
    struct stat status {};
    if (::fstatat(rootFd.Get(), owner.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string why = WhyNotTheOwnersFolder(status, uid);
        if (why.empty()) {
            return true;
        }
        // The leading dot keeps the folder moved aside out of PruneCache's listing, so its
        // contents are neither counted nor evicted.
        const std::string aside = ".refused." + owner + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(static_cast<long long>(std::time(nullptr)));
        if (::renameat(rootFd.Get(), owner.c_str(), rootFd.Get(), aside.c_str()) != 0) {
            syslog(LOG_ERR, "thumbnail cache: %s/%s is %s and cannot be moved aside: %s; no cache for %s",
                   root.c_str(), owner.c_str(), why.c_str(), std::strerror(errno), owner.c_str());
            return false;
        }
        syslog(LOG_WARNING, "thumbnail cache: %s/%s was %s; moved aside as %s, a new folder made", root.c_str(),
               owner.c_str(), why.c_str(), aside.c_str());
    } else if (errno != ENOENT) {
        return false;
    }
    // Fails if something has taken the name since the check above; the call then gives up rather
    // than adopt a folder it did not make.
    if (::mkdirat(rootFd.Get(), owner.c_str(), 0700) != 0) {
        return false;
    }
    // The folder belongs to root until this succeeds. If it fails the folder is removed again,
    // because OwnerCache::Open would refuse one that belongs to another user.
    if (::fchownat(rootFd.Get(), owner.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        syslog(LOG_ERR, "thumbnail cache: cannot give %s/%s to its owner: %s", root.c_str(), owner.c_str(),
               std::strerror(errno));
        ::unlinkat(rootFd.Get(), owner.c_str(), AT_REMOVEDIR);
        return false;
    }
    return true;
}

bool PrepareOwnerFolderOf(const std::string& root, const std::string& owner) {
    if (::geteuid() != 0) {
        return false;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown account is reported as success with found left null, so both results are tested.
    // A record too large for the buffer is an error and also ends in false.
    if (getpwnam_r(owner.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    return PrepareOwnerFolder(root, owner, found->pw_uid, found->pw_gid);
}

std::string EntityTagOf(const CacheKey& key, std::string_view owner) {
    std::string material(reinterpret_cast<const char*>(key.digest.data()), key.digest.size());
    // 40 hex digits keep 20 of the digest's 32 bytes. As the tag is derived from the key, it
    // changes whenever the key does.
    Append(material, static_cast<uint32_t>(owner.size()));
    material.append(owner);
    CacheKey tag;
    crypto_generichash(tag.digest.data(), tag.digest.size(), reinterpret_cast<const unsigned char*>(material.data()),
                       material.size(), nullptr, 0);
    return tag.Hex().substr(0, 40);
}

std::optional<OwnerCache> OwnerCache::Open(const std::string& root, const std::string& owner) {
    if (!UsableOwnerName(owner)) {
        return std::nullopt;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Made once, before an owner's first worker starts: every hit opens it
    // in one go, and only a missing one is made below.
    UniqueFd directory(::open((root + "/" + owner).c_str(), flags));
    if (directory.Valid()) {
        return UsableFolder(std::move(directory));
    }
    // The root may be searchable without being readable: a path handle
    // serves to make and open the owner's folder.
    UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Without a prepared root the process's own user is the only one served.
    if (!rootFd.Valid() && errno == ENOENT && ::mkdir(root.c_str(), 0700) == 0) {
        rootFd.Reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!rootFd.Valid()) {
        return std::nullopt;
    }
    directory.Reset(::openat(rootFd.Get(), owner.c_str(), flags));
    if (!directory.Valid() && errno == ENOENT) {
        if (::mkdirat(rootFd.Get(), owner.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::nullopt;
        }
        directory.Reset(::openat(rootFd.Get(), owner.c_str(), flags));
    }
    return UsableFolder(std::move(directory));
}

// The owner's folder when it is this process's user's and closed to others.
std::optional<OwnerCache> OwnerCache::UsableFolder(UniqueFd directory) {
    struct stat status {};
    if (!directory.Valid() || ::fstat(directory.Get(), &status) != 0) {
        return std::nullopt;
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return OwnerCache(std::move(directory));
}

// Open file description locks: each turn's own, whichever process or
// thread holds it, and gone when its descriptor is closed, or its process
// dies.
OwnerCache::Turn OwnerCache::AwaitTurnToMake(const CacheKey& key, std::chrono::milliseconds patience) const {
    UniqueFd lock(::openat(m_directory.Get(), kMakingLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.Valid()) {
        return Turn();
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = TurnOffset(key);
    range.l_len = 1;
    const auto until = std::chrono::steady_clock::now() + patience;
    std::chrono::milliseconds pause(1);
    while (::fcntl(lock.Get(), F_OFD_SETLK, &range) != 0) {
        if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() + pause > until) {
            return Turn();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    return Turn(std::move(lock));
}

OwnerCache::Lookup OwnerCache::Find(const CacheKey& key, int failureTtlSeconds, std::time_t now) const {
    Lookup miss;
    std::string name = key.Hex();
    UniqueFd fd(::openat(m_directory.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0) {
        return miss;
    }
    int64_t size = status.st_size;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || size < static_cast<int64_t>(sizeof(EntryHeader)) ||
        size > static_cast<int64_t>(sizeof(EntryHeader)) + kMaxPayloadBytes) {
        return miss;
    }
    std::string content(static_cast<size_t>(size), '\0');
    if (!common::ReadExactly(fd.Get(), content.data(), content.size(), 0)) {
        return miss;
    }
    EntryHeader header;
    std::memcpy(&header, content.data(), sizeof(header));
    std::string_view payload = std::string_view(content).substr(sizeof(header));
    unsigned char check[32];
    Check(payload, check);
    if (std::memcmp(header.magic, kEntryMagic, sizeof(kEntryMagic)) != 0 || header.format != kEntryFormat ||
        std::memcmp(header.key, key.digest.data(), key.digest.size()) != 0 || header.length != payload.size() ||
        std::memcmp(header.check, check, sizeof(check)) != 0) {
        return miss;
    }
    if (header.kind == kKindFailure || header.kind == kKindAttempt) {
        bool fresh = failureTtlSeconds > 0 && header.written <= now && now - header.written < failureTtlSeconds;
        // A thumbnail being made by a live process is made again alongside,
        // as it would be without the entry.
        if (!fresh || (header.kind == kKindAttempt && MakerRuns(payload))) {
            return miss;
        }
        Lookup failure;
        failure.found = Found::Failure;
        return failure;
    }
    if (header.kind != kKindThumbnail || payload.empty()) {
        return miss;
    }
    if (now - status.st_mtime > kTouchIntervalSeconds) {
        const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        ::futimens(fd.Get(), times);
    }
    return Lookup{Found::Thumbnail, std::move(fd), std::move(content), sizeof(header)};
}

bool OwnerCache::StoreThumbnail(const CacheKey& key, std::string_view image) const {
    return Store(key, kKindThumbnail, image, std::time(nullptr));
}

// The caller supplies the time so that it can use the same clock value it gives Find, which
// measures the failure's age from it.
bool OwnerCache::StoreFailure(const CacheKey& key, std::time_t now) const {
    return Store(key, kKindFailure, {}, now);
}

bool OwnerCache::StoreAttempt(const CacheKey& key, std::time_t now) const {
    Maker self;
    self.pid = ::getpid();
    std::optional<std::string> stat = StatOf(self.pid);
    std::optional<uint64_t> start = stat ? StartIfLive(*stat) : std::nullopt;
    if (!start) {
        return false;
    }
    self.start = *start;
    return Store(key, kKindAttempt, std::string_view(reinterpret_cast<const char*>(&self), sizeof(self)), now);
}

void OwnerCache::Forget(const CacheKey& key) const {
    ::unlinkat(m_directory.Get(), key.Hex().c_str(), 0);
}

bool OwnerCache::Store(const CacheKey& key, uint32_t kind, std::string_view payload, std::time_t now) const {
    if (static_cast<int64_t>(payload.size()) > kMaxPayloadBytes ||
        !LeavesFreeSpace(m_directory.Get(), sizeof(EntryHeader) + payload.size())) {
        return false;
    }
    EntryHeader header{};
    std::memcpy(header.magic, kEntryMagic, sizeof(kEntryMagic));
    header.format = kEntryFormat;
    header.kind = kind;
    std::memcpy(header.key, key.digest.data(), key.digest.size());
    header.written = now;
    header.length = payload.size();
    Check(payload, header.check);
    std::string content(reinterpret_cast<const char*>(&header), sizeof(header));
    content.append(payload);

    std::string name = key.Hex();
    std::string temporary = kTemporaryPrefix + name + "." + std::to_string(::getpid());
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(m_directory.Get(), temporary.c_str(), flags, 0600));
    if (!fd.Valid() && errno == EEXIST) {
        ::unlinkat(m_directory.Get(), temporary.c_str(), 0);
        fd.Reset(::openat(m_directory.Get(), temporary.c_str(), flags, 0600));
    }
    if (!fd.Valid()) {
        return false;
    }
    bool written = common::WriteAll(fd.Get(), content);
    fd.Reset();
    if (!written || ::renameat(m_directory.Get(), temporary.c_str(), m_directory.Get(), name.c_str()) != 0) {
        ::unlinkat(m_directory.Get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

// The count of removed entries is dropped. The result adds up file sizes, headers included, and
// leaves out temporary files.
int64_t OwnerCache::TrimTo(int64_t maxBytes) const {
    std::vector<EntryOnDisk> entries;
    CollectEntries(m_directory.Get(), std::time(nullptr), entries);
    int64_t removed = 0;
    return EvictOldest(entries, Sum(entries), maxBytes, removed);
}

PruneSummary PruneCache(const std::string& root, int64_t maxBytes) {
    PruneSummary summary;
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid()) {
        return summary;
    }
    std::vector<UniqueFd> owners;
    common::DirStream dir = common::DirStream::Of(rootFd.Get());
    if (!dir.Valid()) {
        return summary;
    }
    while (const dirent* item = dir.Next()) {
        if (item->d_name[0] == '.') {
            continue;
        }
        UniqueFd owner(::openat(rootFd.Get(), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (owner.Valid()) {
            owners.push_back(std::move(owner));
        }
    }
    std::vector<EntryOnDisk> entries;
    std::time_t now = std::time(nullptr);
    for (const UniqueFd& owner : owners) {
        CollectEntries(owner.Get(), now, entries);
    }
    summary.bytesBefore = Sum(entries);
    summary.bytesAfter = EvictOldest(entries, summary.bytesBefore, maxBytes, summary.entriesRemoved);
    return summary;
}

}  // namespace thumb
