// The thumbnail cache: hits that decode nothing, misses when the file
// changes, entries that do not verify, remembered failures, and the bound.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "platform/thumb/cache.h"
#include "platform/thumb/output_format.h"
#include "support.h"
#include "tests/webfm/test_support.h"

namespace {

using namespace thumbtest;
namespace fs = std::filesystem;

// Tests the thumbnail cache from two sides: through RunProducer, which makes or serves a whole
// reply for a picture, and through OwnerCache directly, with made-up file identities and clock
// values. Entries are files under the cache's root, in a folder per owner, named by the hex form
// of their key. To tell a hit from a new decode, tests swap the picture's bytes while keeping its
// identity and see whether the old answer still comes. Several tests fork, because turns and
// attempts concern other processes, and those that need other users' files or identities run that
// part as root alone.
constexpr std::array<int, 3> kRed{255, 0, 0};
constexpr std::array<int, 3> kBlue{0, 0, 255};

// Keeps the cache and the pictures in separate directories, so that counting entries cannot pick
// up a source file.
class ThumbCache : public testing::Test {
protected:
    void SetUp() override { InstallTestConfig(m_data.Path()); }

    std::string OwnerFolder() const { return m_data.Path() + "/thumbs/owner"; }

    // A folder that was never made counts as no entries. Directory order is unspecified, so the
    // tests take an entry by position just where no more than one is expected.
    std::vector<fs::path> Entries() const {
        std::vector<fs::path> entries;
        if (fs::exists(OwnerFolder())) {
            for (const auto& item : fs::directory_iterator(OwnerFolder())) {
                if (item.path().filename().string()[0] != '.') {  // temporaries and the makers' lock are no entries
                    entries.push_back(item.path());
                }
            }
        }
        return entries;
    }

    // Puts new bytes of the same length in the file and gives it back its
    // times: its identity, and so its key, stay the same.
    static void ReplaceKeepingIdentity(const std::string& path, const std::string& bytes) {
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        // A different length would change the file's identity and make the later request an
        // ordinary miss.
        ASSERT_EQ(static_cast<off_t>(bytes.size()), before.st_size);
        // Opened without truncating or replacing the file, so the inode stays the same as well.
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        // Comes after the write, which moves the modification time itself. The inode's change time
        // cannot be put back this way, so the tests built on this hold just as long as the key
        // leaves it out.
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
    }

    TempDir m_data;
    TempDir m_files;
};

TEST_F(ThumbCache, HitServesTheStoredThumbnailWithoutDecoding) {
    std::string path = m_files.Write("a.jpg", TwoColourJpeg(600, 400, kRed, kBlue, 0));
    Reply first = RunProducer(path, 0, false, "small");
    ASSERT_TRUE(first.returned);
    ASSERT_EQ(Entries().size(), 1u);
    // The folder made on first use has mode 0700: the owner and nobody else.
    EXPECT_EQ(fs::status(OwnerFolder()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Were the file decoded again, these zeros would give no thumbnail.
    ReplaceKeepingIdentity(path, std::string(ReadFileBytes(path).size(), '\0'));
    Reply second = RunProducer(path, 0, false, "small");
    ASSERT_TRUE(second.returned);
    EXPECT_TRUE(second.raw == first.raw);
}

TEST_F(ThumbCache, EachSizeAndRotationHasItsOwnEntryAndTag) {
    std::string path = m_files.Write("a.jpg", TwoColourJpeg(600, 400, kRed, kBlue, 0));
    std::set<std::string> tags;
    for (const auto& [size, rotate] : {std::pair<const char*, int>{"small", 0}, {"medium", 0}, {"small", 90}}) {
        Reply reply = RunProducer(path, rotate, false, size);
        ASSERT_TRUE(reply.returned);
        tags.insert(reply.headers["ETag"]);
    }
    // A set drops duplicates, so three tags left from three requests means that they all differ.
    EXPECT_EQ(tags.size(), 3u);
    EXPECT_EQ(Entries().size(), 3u);
    // -270 is the same request as 90.
    EXPECT_EQ(RunProducer(path, -270, false, "small").headers["ETag"], RunProducer(path, 90, false, "small").headers["ETag"]);
    EXPECT_EQ(Entries().size(), 3u);
}

TEST_F(ThumbCache, ChangedFileMissesTheCache) {
    std::string path = m_files.Write("a.jpg", TwoColourJpeg(600, 400, kRed, kBlue, 0));
    Reply before = RunProducer(path, 0, false, "small");
    ASSERT_TRUE(before.returned);
    // Landscape becomes portrait and the colours change sides, so a stale thumbnail would show
    // both in its shape and in its pixels, not just in its tag.
    WriteFileBytes(path, TwoColourJpeg(400, 600, kBlue, kRed, 0));
    Reply after = RunProducer(path, 0, false, "small");
    ASSERT_TRUE(after.returned);
    EXPECT_NE(after.headers["ETag"], before.headers["ETag"]);
    thumb::ImagePtr image = DecodeJpeg(after.body);
    ASSERT_TRUE(image);
    EXPECT_LT(image->Xsize, image->Ysize);
    EXPECT_TRUE(Near(MeanColour(image.get(), 0.05, 0.1, 0.35, 0.8), kBlue));
}

TEST_F(ThumbCache, EntriesThatDoNotVerifyAreRebuilt) {
    std::string path = m_files.Write("a.jpg", TwoColourJpeg(600, 400, kRed, kBlue, 0));
    Reply original = RunProducer(path, 0, false, "small");
    ASSERT_TRUE(original.returned);
    fs::path entry = Entries().at(0);
    std::string stored = ReadFileBytes(entry);
    std::string flipped = stored;
    // XOR with a nonzero value is sure to change the byte, and the length stays as it was.
    flipped[flipped.size() / 2] ^= 0x55;
    std::string foreignKey = stored;
    foreignKey[20] ^= 0x01;  // inside the key the entry claims to hold
    struct Case {
        const char* why;
        std::string content;
    } cases[] = {
        {"payload changed", flipped},
        {"key of another thumbnail", foreignKey},
        {"cut short", stored.substr(0, stored.size() - 10)},
        {"empty", ""},
        {"a JPEG without header", original.body},
    };
    // The picture is still decodable here, so a bad entry must cost no more than a rebuild: the
    // reply has to match the first one byte for byte.
    for (const Case& c : cases) {
        WriteFileBytes(entry, c.content);
        Reply reply = RunProducer(path, 0, false, "small");
        EXPECT_TRUE(reply.returned) << c.why;
        EXPECT_TRUE(reply.raw == original.raw) << c.why;
        // Rebuilt: the same entry but for the time it was written.
        std::string rebuilt = ReadFileBytes(entry);
        // Bytes 48 to 55 are left out of the comparison because they hold the time of writing.
        // Everything before and after them has to be the same again.
        EXPECT_TRUE(rebuilt.size() == stored.size() && rebuilt.substr(0, 48) == stored.substr(0, 48) &&
                    rebuilt.substr(56) == stored.substr(56))
            << c.why;
    }
    // An entry that another user wrote is not trusted, however well formed.
    if (geteuid() == 0) {
        // The content is the valid entry once more, so the foreign owner is the one thing left to
        // refuse it for. The uid of 0 afterwards shows that root wrote a new file in its place.
        WriteFileBytes(entry, stored);
        ASSERT_EQ(chown(entry.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(RunProducer(path, 0, false, "small").returned);
        struct stat status {};
        ASSERT_EQ(stat(entry.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u) << "not rebuilt";
    }
    // A symbolic link in place of the entry is not followed.
    fs::remove(entry);
    std::string elsewhere = m_files.Write("elsewhere", stored);
    fs::create_symlink(elsewhere, entry);
    // The link leads to a valid entry while the picture is now zeros. A thumbnail could come from
    // nowhere but through the link, so getting none proves that it was not followed. This goes
    // last because the earlier cases need a picture that decodes.
    ReplaceKeepingIdentity(path, std::string(ReadFileBytes(path).size(), '\0'));
    EXPECT_FALSE(RunProducer(path, 0, false, "small").returned);
}

TEST_F(ThumbCache, OwnerFolderThatOthersCanReadIsNotUsed) {
    std::string path = m_files.Write("a.jpg", TwoColourJpeg(600, 400, kRed, kBlue, 0));
    fs::create_directories(OwnerFolder());
    // Mode 0750: group access alone is enough to rule the folder out. The request still gets its
    // thumbnail, but nothing is stored.
    fs::permissions(OwnerFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(RunProducer(path, 0, false, "small").returned);
    EXPECT_TRUE(Entries().empty());
    // Names that would climb out of the root, reach into a subfolder, be hidden or be empty. Each
    // still yields a thumbnail, and the check after the loop shows that "a/b" made no folder "a".
    for (const char* owner : {"..", "a/b", ".hidden", ""}) {
        EXPECT_TRUE(RunProducer(path, 0, false, "small", owner).returned) << owner;
    }
    EXPECT_FALSE(fs::exists(m_data.Path() + "/thumbs/a"));
}

// What root finds in the cache's root in an owner's name before the owner's
// process starts: only a folder of the owner's, closed to others, is kept;
// anything else is moved aside, never followed, and a new folder made.
TEST_F(ThumbCache, OnlyTheOwnersOwnClosedFolderIsKeptInTheirName) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give folders to other uids";
    }
    // Plain numbers suffice for chown, so no account with these ids has to exist.
    const uid_t uid = 4242;
    const gid_t gid = 4343;
    const std::string root = m_data.Path() + "/thumbs";
    fs::create_directories(root);
    const std::string folder = root + "/owner";
    const std::string elsewhere = m_files.Path() + "/elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::function<void()> make;
        // True when the very folder found must survive, false when a new one must stand in its
        // place or there was none.
        bool kept;
    };
    const Case cases[] = {
        {"nothing there", [] {}, false},
        {"the owner's, 0700", [&] { fs::create_directory(folder); ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
                                    ASSERT_EQ(chmod(folder.c_str(), 0700), 0); }, true},
        {"another's", [&] { fs::create_directory(folder); ASSERT_EQ(chown(folder.c_str(), 5151, 5151), 0);
                            ASSERT_EQ(chmod(folder.c_str(), 0700), 0); }, false},
        {"the owner's, open to others", [&] { fs::create_directory(folder);
                                              ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
                                              ASSERT_EQ(chmod(folder.c_str(), 0755), 0); }, false},
        {"a symbolic link", [&] { fs::create_directory_symlink(elsewhere, folder); }, false},
        {"a file", [&] { std::ofstream(folder) << "x"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case moved aside as well, so that the count below belongs to
        // this case.
        fs::remove_all(root);
        fs::create_directories(root);
        c.make();
        struct stat before {};
        // lstat looks at the name itself. With stat, a symbolic link would be seen as the
        // directory it points to, here and in the checks after the call.
        const bool existed = lstat(folder.c_str(), &before) == 0;
        ASSERT_EQ(existed, std::string(c.what) != "nothing there");
        ASSERT_TRUE(thumb::PrepareOwnerFolder(root, "owner", uid, gid));
        struct stat after {};
        ASSERT_EQ(lstat(folder.c_str(), &after), 0);
        EXPECT_TRUE(S_ISDIR(after.st_mode));
        EXPECT_EQ(after.st_uid, uid);
        EXPECT_EQ(after.st_gid, gid);
        EXPECT_EQ(after.st_mode & 07777, 0700u);
        // The inode number tells the old folder from a new one. What was moved aside still exists
        // and holds its number, so a new folder cannot have been given the same one.
        EXPECT_EQ(existed && after.st_ino == before.st_ino, c.kept);
        size_t asideCount = 0;
        for (const auto& item : fs::directory_iterator(root)) {
            asideCount += item.path().filename().string().rfind(".refused.owner.", 0) == 0 ? 1 : 0;
        }
        // Exactly one item is set aside where something was found and refused, and none where the
        // folder was kept or the name was free.
        EXPECT_EQ(asideCount, existed && !c.kept ? 1u : 0u);
    }
    struct stat target {};
    // elsewhere was made by root. A change of owner that went through the link would have left it
    // with uid 4242.
    ASSERT_EQ(stat(elsewhere.c_str(), &target), 0);
    EXPECT_EQ(target.st_uid, 0u) << "the link's target was changed";
}

// A file that fails is remembered by its key: content put back under the
// same identity stays refused until the failure is forgotten.
TEST_F(ThumbCache, FailuresAreRememberedForTheirTime) {
    std::string good = TwoColourJpeg(600, 400, kRed, kBlue, 0);
    // As long as the good picture, so that ReplaceKeepingIdentity can later swap the two.
    std::string path = m_files.Write("a.jpg", std::string(good.size(), 'x'));
    EXPECT_FALSE(RunProducer(path, 0, false, "small").returned);
    // The failure takes up an entry of its own, under the key the thumbnail would have had.
    ASSERT_EQ(Entries().size(), 1u);
    ReplaceKeepingIdentity(path, good);
    EXPECT_FALSE(RunProducer(path, 0, false, "small").returned);

    // With a lifetime of 0 the stored failure no longer counts, and the good bytes put in above
    // are decoded at last.
    InstallTestConfig(m_data.Path(), [](cfg::Config& config) { config.cache.failureTtlSeconds = 0; });
    EXPECT_TRUE(RunProducer(path, 0, false, "small").returned);

    // With no memory of failures, none is written either.
    std::string broken = m_files.Write("b.jpg", "not a picture");
    EXPECT_FALSE(RunProducer(broken, 0, false, "small").returned);
    // Still one: the thumbnail of a.jpg replaced the failure under the same key, and b.jpg left
    // nothing behind.
    EXPECT_EQ(Entries().size(), 1u);
}

// A wildcard does not count as naming WebP, nor does a longer type that merely starts with it.
// Letter case and spaces do not matter. A quality of 0 means "not acceptable" in HTTP, and a
// quality left blank falls back to JPEG too.
TEST(AcceptHeader, WebpOnlyWhenNamedWithAQualityAboveZero) {
    struct Case {
        const char* accept;
        thumb::OutputFormat format;
    } cases[] = {
        {"image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", thumb::OutputFormat::WebP},
        {"text/html , IMAGE/WebP ; q=0.5", thumb::OutputFormat::WebP},
        {"image/webp;q=0", thumb::OutputFormat::Jpeg},
        {"image/webp;q=0.0, image/jpeg", thumb::OutputFormat::Jpeg},
        {"image/webpx, image/*, */*", thumb::OutputFormat::Jpeg},
        {"*/*", thumb::OutputFormat::Jpeg},
        {"", thumb::OutputFormat::Jpeg},
        {"image/webp;q=", thumb::OutputFormat::Jpeg},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thumb::OutputFormatForAccept(c.accept), c.format) << c.accept;
    }
}

// A browser that takes WebP gets WebP, cached apart from the JPEG that
// curl and the CGI form without Accept get, under another entity tag.
TEST_F(ThumbCache, EachEncodingHasItsOwnEntryAndEntityTag) {
    std::string path = m_files.Write("a.jpg", TwoColourJpeg(600, 400, kRed, kBlue, 0));
    // The producer takes the header from the environment, as a CGI program does. A null accept
    // removes the variable, which differs from setting it empty, and it is removed again
    // afterwards so that later tests start without it.
    auto run = [&](const char* accept) {
        if (accept != nullptr) {
            setenv("HTTP_ACCEPT", accept, 1);
        } else {
            unsetenv("HTTP_ACCEPT");
        }
        Reply reply = RunProducer(path, 0, false, "small");
        unsetenv("HTTP_ACCEPT");
        return reply;
    };
    Reply jpeg = run(nullptr);
    Reply webp = run("image/webp,*/*");
    ASSERT_TRUE(jpeg.returned && webp.returned);
    EXPECT_EQ(ProblemsOfThumbnailReply(jpeg), "");
    EXPECT_EQ(webp.headers["Content-Type"], "image/webp");
    EXPECT_EQ(webp.headers["Vary"], "Accept, Cookie");
    EXPECT_EQ(webp.headers["Content-Length"], std::to_string(webp.body.size()));
    // The container's header is 12 bytes: "RIFF", a 4-byte length and "WEBP". The two substr
    // checks below need at least that much.
    ASSERT_GT(webp.body.size(), 12u);
    EXPECT_EQ(webp.body.substr(0, 4), "RIFF");
    EXPECT_EQ(webp.body.substr(8, 4), "WEBP");
    EXPECT_NE(webp.headers["ETag"], jpeg.headers["ETag"]);
    EXPECT_EQ(Entries().size(), 2u);

    // FALSE lifts the block on libvips' WebP loader for the whole process, so that the test can
    // decode the reply.
    vips_operation_block_set("VipsForeignLoadWebpBuffer", FALSE);
    VipsImage* raw = nullptr;
    ASSERT_EQ(vips_webpload_buffer(webp.body.data(), webp.body.size(), &raw, nullptr), 0);
    // Takes over the reference from raw. libvips reads from webp.body without copying it, so the
    // reply has to outlive the image.
    thumb::ImagePtr decoded(raw);
    EXPECT_EQ(decoded->Xsize, 256);
    // 600 x 400 scaled to a width of 256 gives 400 * 256 / 600 = 170.67, rounded to 171.
    EXPECT_EQ(decoded->Ysize, 171);
    EXPECT_TRUE(Near(MeanColour(decoded.get(), 0.05, 0.1, 0.3, 0.8), kRed));
    EXPECT_TRUE(Near(MeanColour(decoded.get(), 0.65, 0.1, 0.3, 0.8), kBlue));

    // Each is then served from its own entry.
    EXPECT_EQ(run("image/webp").body, webp.body);
    EXPECT_EQ(run("image/jpeg").body, jpeg.body);
    EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(ThumbCache, FailureEntriesExpire) {
    // No file stands behind these numbers; the cache works from the key alone. The clock is passed
    // in as well, so expiry is tested without waiting.
    thumb::FileIdentity identity{1, 2, 3, 4, 5};
    thumb::CacheKey key = thumb::MakeCacheKey(identity, media::Format::Jpeg, "small", 0, thumb::OutputFormat::Jpeg);
    std::optional<thumb::OwnerCache> cache = thumb::OwnerCache::Open(m_data.Path() + "/thumbs", "owner");
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->StoreFailure(key, 1000));
    // Stored at 1000 with a lifetime of 600: at 1599 its age is 599 and it counts, at 1600 it is
    // 600 and has run out. At 900 the age would be negative, which counts as no entry either.
    EXPECT_EQ(cache->Find(key, 600, 1599).found, thumb::OwnerCache::Found::Failure);
    EXPECT_EQ(cache->Find(key, 600, 1600).found, thumb::OwnerCache::Found::Nothing);
    EXPECT_EQ(cache->Find(key, 600, 900).found, thumb::OwnerCache::Found::Nothing) << "written in the future";
}

// One turn at a time per thumbnail, in one process as in several; another
// thumbnail's is free meanwhile, and a maker that keeps its turn past the
// waiter's patience leaves the waiter to make its own.
TEST_F(ThumbCache, AThumbnailIsMadeByOneTurnAtATime) {
    using std::chrono::milliseconds;
    std::optional<thumb::OwnerCache> cache = thumb::OwnerCache::Open(m_data.Path() + "/thumbs", "owner");
    ASSERT_TRUE(cache);
    const auto keyOf = [](int inode) {
        return thumb::MakeCacheKey(thumb::FileIdentity{1, static_cast<ino_t>(inode), 3, 4, 5}, media::Format::Jpeg,
                                   "small", 0, thumb::OutputFormat::Jpeg);
    };
    // A turn lasts as long as the Turn object that holds it, so this one is kept in a variable.
    // The one for key 2 below is a temporary and is given up at once.
    thumb::OwnerCache::Turn first = cache->AwaitTurnToMake(keyOf(1), milliseconds(0));
    ASSERT_TRUE(first.Had());
    EXPECT_TRUE(cache->AwaitTurnToMake(keyOf(2), milliseconds(0)).Had());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cache->AwaitTurnToMake(keyOf(1), milliseconds(60)).Had());
    // The refusal must come after a real wait and not at once. The bound is 20 ms under the
    // patience asked for, to allow for timing slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(40));
    pid_t other = fork();
    if (other == 0) {
        // The child has inherited a copy of first. _exit ends it without running destructors or
        // the test framework's exit work, and the status carries the answer back: 1 if it wrongly
        // got the turn.
        _exit(cache->AwaitTurnToMake(keyOf(1), milliseconds(0)).Had() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(status, 0) << "another process had the turn held here";
    // Assigning an empty Turn gives up the held one after 50 ms, well within the 5000 ms the
    // waiter allows. The thread works on a local of this test, so it is joined before the test
    // returns.
    std::thread release([&first] {
        std::this_thread::sleep_for(milliseconds(50));
        first = thumb::OwnerCache::Turn();
    });
    EXPECT_TRUE(cache->AwaitTurnToMake(keyOf(1), milliseconds(5000)).Had()) << "given up when the maker ended";
    release.join();
}

// A thumbnail being made is left to its maker while the maker runs (a
// second request makes it too), and counts as a failure, for the failure's
// time, once the maker has ended without replacing it: a reaped process and
// one that awaits reaping alike.
TEST_F(ThumbCache, AnAttemptCountsAsAFailureOnceItsMakerHasEnded) {
    std::optional<thumb::OwnerCache> cache = thumb::OwnerCache::Open(m_data.Path() + "/thumbs", "owner");
    ASSERT_TRUE(cache);
    auto keyOf = [](int inode) {
        thumb::FileIdentity identity{1, static_cast<ino_t>(inode), 3, 4, 5};
        return thumb::MakeCacheKey(identity, media::Format::Heif, "small", 0, thumb::OutputFormat::Jpeg);
    };
    // The real clock is needed here, unlike in the expiry test, since the attempt is tied to a
    // process that lives now.
    const std::time_t now = std::time(nullptr);
    ASSERT_TRUE(cache->StoreAttempt(keyOf(1), now));
    EXPECT_EQ(cache->Find(keyOf(1), 600, now + 1).found, thumb::OwnerCache::Found::Nothing) << "its maker runs";

    // The child becomes the maker of the attempt and ends right after storing it. The parent
    // decides when to reap it, and so whether it is seen as a zombie or as gone.
    auto attemptInChild = [&](int inode) {
        pid_t child = fork();
        if (child == 0) {
            _exit(cache->StoreAttempt(keyOf(inode), now) ? 0 : 1);
        }
        return child;
    };
    pid_t zombie = attemptInChild(2);
    ASSERT_GT(zombie, 0);
    // Waits up to 200 * 10 ms = 2 s for the entry to appear. The further 100 ms give the child
    // time to get from storing to its exit.
    for (int i = 0; i < 200 && !fs::exists(OwnerFolder() + "/" + keyOf(2).Hex()); ++i) {
        usleep(10000);
    }
    usleep(100000);  // ended, not reaped
    // A zombie still has its process id and its place in /proc, so finding that the process exists
    // is not enough to call the maker alive.
    EXPECT_EQ(cache->Find(keyOf(2), 600, now + 1).found, thumb::OwnerCache::Found::Failure) << "a zombie";
    int status = 0;
    ASSERT_EQ(waitpid(zombie, &status, 0), zombie);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(cache->Find(keyOf(2), 600, now + 1).found, thumb::OwnerCache::Found::Failure) << "reaped";
    // A dead maker's attempt ages like a stored failure: with a lifetime of 600 it is gone at
    // exactly now + 600.
    EXPECT_EQ(cache->Find(keyOf(2), 600, now + 600).found, thumb::OwnerCache::Found::Nothing) << "expired";
    EXPECT_EQ(cache->Find(keyOf(2), 0, now + 1).found, thumb::OwnerCache::Found::Nothing) << "failures not kept";

    // This process is the maker of key 1 and still runs, so Find gave Nothing before as well. The
    // missing file below is what shows that Forget worked.
    cache->Forget(keyOf(1));
    EXPECT_EQ(cache->Find(keyOf(1), 600, now + 1).found, thumb::OwnerCache::Found::Nothing);
    EXPECT_FALSE(fs::exists(OwnerFolder() + "/" + keyOf(1).Hex()));
}

// Where /proc shows a process only to those who may trace it (the
// service's ProtectProc=invisible), an owner's workers do not see one
// another: each took on the owner's identity without running a program,
// and so is not dumpable. The attempt of a maker that runs is still no
// failure to the others.
TEST_F(ThumbCache, AnAttemptOfAMakerHiddenFromTheOthersIsNoFailure) {
    if (!test_support::RunningAsRoot()) {
        GTEST_SKIP() << "switches to a test user";
    }
    test_support::SystemUser owner("mk");
    const std::string root = m_data.Path() + "/hidden";
    // 0711 lets the test user pass through the root to its own folder without being able to list
    // it.
    ASSERT_EQ(mkdir(root.c_str(), 0711), 0);
    ASSERT_EQ(mkdir((root + "/" + owner.Name()).c_str(), 0700), 0);
    ASSERT_EQ(chown((root + "/" + owner.Name()).c_str(), owner.Uid(), owner.Gid()), 0);
    const thumb::CacheKey key = thumb::MakeCacheKey(thumb::FileIdentity{1, 2, 3, 4, 5}, media::Format::Heif, "small",
                                                    0, thumb::OutputFormat::Jpeg);
    // The order matters: once the uid is given up, the process may no longer change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root.
    const auto becomeOwner = [&owner] {
        return setgroups(0, nullptr) == 0 && setresgid(owner.Gid(), owner.Gid(), owner.Gid()) == 0 &&
               setresuid(owner.Uid(), owner.Uid(), owner.Uid()) == 0;
    };
    // Exit statuses of the child below. These two mean that the machine cannot set the scene and
    // lead to a skip; 90 to 92 mean that a step of the setup failed, and 1 is the failure the test
    // is about.
    constexpr int kNoHiddenProc = 77;
    constexpr int kNotHidden = 78;
    // Done in a child, so that the new mount namespace and the changed /proc vanish with it and
    // the test process keeps its own.
    const int status = test_support::RunInChild([&] {
        // The mounts are made private before /proc is mounted over. In a shared mount tree the new
        // /proc could otherwise spread back to the rest of the machine.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0) {
            return kNoHiddenProc;
        }
        int stored[2];
        int release[2];
        if (pipe(stored) != 0 || pipe(release) != 0) {
            return 90;
        }
        const pid_t maker = fork();
        if (maker == 0) {
            // The maker must drop its own copy of the write end. With it open, the read below
            // would not see the end of the pipe when the parent closes its side, and the maker
            // would wait forever.
            close(release[1]);
            std::optional<thumb::OwnerCache> cache;
            const bool attempted = becomeOwner() && (cache = thumb::OwnerCache::Open(root, owner.Name())) &&
                                   cache->StoreAttempt(key, std::time(nullptr));
            char said = attempted ? 'y' : 'n';
            (void)!write(stored[1], &said, 1);
            (void)!read(release[0], &said, 1);  // runs until the check is done
            _exit(0);
        }
        close(release[0]);
        // Waits for the maker's word, so that the check starts after the attempt is stored and
        // while the maker is still held in its read.
        char said = 0;
        if (read(stored[0], &said, 1) != 1 || said != 'y') {
            return 91;
        }
        const int checked = test_support::RunInChild([&] {
            std::optional<thumb::OwnerCache> cache;
            if (!becomeOwner() || !(cache = thumb::OwnerCache::Open(root, owner.Name()))) {
                return 92;
            }
            // Makes sure the scene is real: if the maker's stat file can be read from here,
            // nothing is hidden and a good result would prove nothing.
            if (access(("/proc/" + std::to_string(maker) + "/stat").c_str(), R_OK) == 0) {
                return kNotHidden;
            }
            return cache->Find(key, 600, std::time(nullptr)).found == thumb::OwnerCache::Found::Nothing ? 0 : 1;
        });
        // Closing the last write end ends the maker's read. It has to come before waitpid, which
        // would otherwise wait for a process that is waiting for this one.
        close(release[1]);
        waitpid(maker, nullptr, 0);
        return checked;
    });
    if (status == kNoHiddenProc || status == kNotHidden) {
        GTEST_SKIP() << "this machine does not let a /proc hide one process from another of its user";
    }
    EXPECT_EQ(status, 0) << "1: the live maker's attempt was taken for a failure";
}

// The floor is measured on the cache's own file system: set above what it
// has free, nothing is written; a floor in percent counts its size.
TEST_F(ThumbCache, NoEntryIsWrittenBelowTheFreeSpaceFloor) {
    struct statvfs disk {};
    ASSERT_EQ(statvfs(m_data.Path().c_str(), &disk), 0);
    // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root. Both
    // counts are in units of f_frsize.
    const int64_t free = static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
    const int64_t total = static_cast<int64_t>(disk.f_blocks) * static_cast<int64_t>(disk.f_frsize);
    thumb::CacheKey key = thumb::MakeCacheKey(thumb::FileIdentity{1, 2, 3, 4, 5}, media::Format::Jpeg, "small", 0,
                                              thumb::OutputFormat::Jpeg);
    std::optional<thumb::OwnerCache> cache = thumb::OwnerCache::Open(m_data.Path() + "/thumbs", "owner");
    ASSERT_TRUE(cache);
    struct Case {
        int64_t bytes;
        int percent;
        bool written;
    };
    // Margins wide enough for what other programs write meanwhile.
    const int freePercent = static_cast<int>(free * 100 / total);
    // A 0 leaves that measure out. Were it a floor of zero, the smaller of the two would let the
    // first case write. With 40 GB free of 100, the third case asks for 50 % and is refused; the
    // last asks for 80 GB or 20 %, and the 20 GB decide, so it writes.
    const Case cases[] = {
        {free * 2, 0, false},
        {free / 2, 0, true},
        {0, std::min(90, freePercent + 10), freePercent + 10 > 90},
        {0, 0, true},
        {free * 2, std::max(1, freePercent / 2), true},  // the smaller of the two
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.percent) + " %");
        cfg::Config config = cfg::CurrentConfig();
        config.cache.minFreeBytes = c.bytes;
        config.cache.minFreePercent = c.percent;
        // The cache was opened once, before the loop, so the floor has to be read from the current
        // configuration at each store for these cases to differ.
        cfg::InstallConfig(config);
        EXPECT_EQ(cache->StoreThumbnail(key, "jpeg bytes"), c.written);
        EXPECT_EQ(cache->Find(key, 600, time(nullptr)).found,
                  c.written ? thumb::OwnerCache::Found::Thumbnail : thumb::OwnerCache::Found::Nothing);
        // Removes what this case wrote. Otherwise Find in a later case could report a thumbnail
        // that its own store had refused.
        ASSERT_TRUE(Entries().empty() || std::filesystem::remove(Entries()[0]));
    }
}

TEST_F(ThumbCache, TrimmingRemovesTheLeastRecentlyUsed) {
    std::string root = m_data.Path() + "/thumbs";
    std::optional<thumb::OwnerCache> alice = thumb::OwnerCache::Open(root, "alice");
    std::optional<thumb::OwnerCache> bob = thumb::OwnerCache::Open(root, "bob");
    ASSERT_TRUE(alice && bob);
    std::vector<thumb::CacheKey> keys;
    for (int i = 0; i < 6; ++i) {
        thumb::FileIdentity identity{1, static_cast<uint64_t>(i), 3, 4, 5};
        keys.push_back(thumb::MakeCacheKey(identity, media::Format::Jpeg, "small", 0, thumb::OutputFormat::Jpeg));
        // Even numbers go to alice and odd ones to bob, so the two owners' entries alternate in
        // age. The payloads are equally long, which lets the limits below be given in whole
        // entries.
        const thumb::OwnerCache& owner = i % 2 == 0 ? *alice : *bob;
        ASSERT_TRUE(owner.StoreThumbnail(keys.back(), std::string(1000, 'j')));
        // Entry i was last used i hours ago... in reverse: 0 is the oldest.
        std::string entry = root + (i % 2 == 0 ? "/alice/" : "/bob/") + keys.back().Hex();
        // UTIME_OMIT leaves the access time alone; the modification time is what tells how
        // recently an entry was used. Each entry is an hour newer than the one before it, with 0
        // the oldest.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1'000'000 + i * 3600), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, entry.c_str(), times, 0), 0);
    }
    m_files.Write("stale", "");
    // Measured from the file, since an entry holds more than its 1000 bytes of payload.
    const int64_t entryBytes = static_cast<int64_t>(fs::file_size(root + "/alice/" + keys[0].Hex()));

    // One owner's process trims its own folder only.
    EXPECT_EQ(alice->TrimTo(2 * entryBytes), 2 * entryBytes);
    auto present = [&](int i) {
        return fs::exists(root + (i % 2 == 0 ? "/alice/" : "/bob/") + keys[static_cast<size_t>(i)].Hex());
    };
    EXPECT_FALSE(present(0));
    EXPECT_TRUE(present(2) && present(4));
    EXPECT_TRUE(present(1) && present(3) && present(5));

    // Pruning trims every owner's folder together.
    thumb::PruneSummary summary = thumb::PruneCache(root, 3 * entryBytes);
    EXPECT_EQ(summary.bytesBefore, 5 * entryBytes);
    EXPECT_EQ(summary.bytesAfter, 3 * entryBytes);
    EXPECT_EQ(summary.entriesRemoved, 2);
    EXPECT_FALSE(present(1) || present(2));
    EXPECT_TRUE(present(3) && present(4) && present(5));
    // A hit makes an entry recent again.
    EXPECT_EQ(bob->Find(keys[3], 600, std::time(nullptr)).found, thumb::OwnerCache::Found::Thumbnail);
    thumb::PruneCache(root, 2 * entryBytes);
    EXPECT_TRUE(present(3));
    EXPECT_FALSE(present(4));
}

TEST_F(ThumbCache, StaleTemporaryFilesAreSweptAndFreshOnesKept) {
    std::optional<thumb::OwnerCache> cache = thumb::OwnerCache::Open(m_data.Path() + "/thumbs", "owner");
    ASSERT_TRUE(cache);
    std::string stale = OwnerFolder() + "/.tmp.dead.1";
    // Both names have the form of a temporary, so age alone tells them apart: one is set back an
    // hour, the other was written just now.
    std::string fresh = OwnerFolder() + "/.tmp.live.2";
    WriteFileBytes(stale, "half");
    WriteFileBytes(fresh, "half");
    timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    // Even a limit of 0 bytes must spare the fresh temporary, which another process may still be
    // writing.
    cache->TrimTo(0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace
