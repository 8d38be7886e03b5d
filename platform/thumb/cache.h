// The thumbnail cache on disk.
//
// Layout: <cache root>/<owner>/<key> where the cache root is the data
// directory's "thumbs" folder (made at start-up, see InitialiseLibraries),
// each owner's folder is made by that owner's own process (mode 0700, so
// only the owner reads its thumbnails) and each entry is one file named by
// the 64 hex digits of its key. An entry holds a header (signature, kind, key, time written,
// payload length and its CRC-64) and then the image; a remembered failure is an
// entry of another kind without payload, and a thumbnail being made one of a
// third kind naming the process that makes it. Entries are written to a temporary
// name and renamed, so a reader sees a whole entry or none; an entry that
// does not verify, or is not the owner's, is a miss and gets replaced.
// Recently used means recently written or read: a hit refreshes the entry's
// modification time (at most once an hour) and eviction removes the entries
// with the oldest.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "input_file.h"
#include "output_format.h"
#include "unique_fd.h"

namespace thumb {

// Raised whenever the producer's output changes for the same input, so that
// entries made by an older producer are never served.
inline constexpr int kProducerVersion = 2;

struct CacheKey {
    std::array<unsigned char, 32> digest{};
    std::string Hex() const;
};

// The key of one thumbnail: the file's identity and format, the size name,
// the rotation, the encoding served, the producer's version and those of
// the decoding libraries.
CacheKey MakeCacheKey(const FileIdentity& identity, media::Format format, std::string_view sizeName, int rotation,
                      OutputFormat output);

// Run as root, before a process takes on the owner's identity: makes the
// owner's folder in the cache's root, the owner's and mode 0700, so that no
// one else can make it first in their name. An entry already there that is
// not such a folder (another's, open to others, a symbolic link) is never
// used: it is moved aside as ".refused.<owner>.<pid>.<time>" and a new folder
// made, with a log line. False when the folder could not be made.
bool PrepareOwnerFolder(const std::string& root, const std::string& owner, uid_t uid, gid_t gid);
// The same for the account named owner, looked up in the user database; does
// nothing unless the process is root.
bool PrepareOwnerFolderOf(const std::string& root, const std::string& owner);

// The entity tag of the thumbnail of key served for owner (40 hex digits):
// the same file shared by two owners has two unrelated tags, so that a
// visitor of both links cannot tell it is one file.
std::string EntityTagOf(const CacheKey& key, std::string_view owner);

class OwnerCache {
public:
    // The owner's folder under root, created when missing. nullopt when it
    // cannot be used: an owner name that is not a plain file name, a folder
    // that cannot be made, or one that belongs to someone else than this
    // process's user or that others may read.
    static std::optional<OwnerCache> Open(const std::string& root, const std::string& owner);

    enum class Found { Nothing, Thumbnail, Failure };
    struct Lookup {
        Found found = Found::Nothing;
        // A thumbnail: the entry, open, as read, and where the image lies in it.
        UniqueFd entry;
        std::string content;
        size_t imageOffset = 0;
        std::string_view Image() const { return std::string_view(content).substr(imageOffset); }
    };

    // A remembered failure counts only while younger than failureTtlSeconds;
    // so does an attempt whose process has ended without replacing it.
    Lookup Find(const CacheKey& key, int failureTtlSeconds, std::time_t now) const;
    bool StoreThumbnail(const CacheKey& key, std::string_view image) const;
    bool StoreFailure(const CacheKey& key, std::time_t now) const;
    // Written before a thumbnail is made, for its outcome to replace (or
    // Forget to remove): a decoder that outlives the request's deadline, runs
    // out of CPU time or memory, or crashes takes its process with it, and
    // the next request must not run it again. False when none was written.
    bool StoreAttempt(const CacheKey& key, std::time_t now) const;
    void Forget(const CacheKey& key) const;

    // One of the owner's processes at a time makes a thumbnail: the others
    // asking for it meanwhile wait for its entry rather than decode the same
    // file at once (a link opened by many visitors together). A turn is the
    // owner's while it lives; one not had (the wait passed patience, since
    // the maker may hang, or nothing could be locked) leaves the caller to
    // make the thumbnail anyway.
    class Turn {
    public:
        Turn() = default;
        explicit Turn(UniqueFd lock) : m_lock(std::move(lock)) {}
        bool Had() const { return m_lock.Valid(); }

    private:
        UniqueFd m_lock;  // its lock goes with its descriptor
    };
    Turn AwaitTurnToMake(const CacheKey& key, std::chrono::milliseconds patience) const;

    // Removes the least recently used entries until the folder holds at most
    // maxBytes (0: no bound), and temporary files left by a process that
    // died while writing. Returns the bytes left.
    int64_t TrimTo(int64_t maxBytes) const;

private:
    static std::optional<OwnerCache> UsableFolder(UniqueFd directory);
    explicit OwnerCache(UniqueFd directory) : m_directory(std::move(directory)) {}
    bool Store(const CacheKey& key, uint32_t kind, std::string_view payload, std::time_t now) const;

    UniqueFd m_directory;
};

struct PruneSummary {
    int64_t bytesBefore = 0;
    int64_t bytesAfter = 0;
    int64_t entriesRemoved = 0;
};

// Trims the whole cache, every owner's folder together, to maxBytes by
// least recent use; run by an administrator (or the server's parent), since
// an owner's process reaches only its own folder.
PruneSummary PruneCache(const std::string& root, int64_t maxBytes);

}  // namespace thumb
