// WfmListFolder against a real tree: what a visitor may see of a folder and
// every way a listing is refused.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/webfm.h"
#include "host/webfm_list.h"
#include "platform/config/config.h"
#include "platform/webfm/folder_walk.h"
#include "platform/webfm/request_scope.h"
#include "platform/webfm/wfm_error.h"
#include "test_support.h"

namespace {

using test_support::ScratchDir;

struct Listed {
    // Neither field starts at a value a call is expected to give, so an unset one shows up in a
    // comparison.
    int result = -1;
    int error = -1;
    std::string shareDir;
    std::vector<WfmFolderEntry> entries;

    // "name:kind" of each entry, sorted, for comparing a whole listing.
    std::vector<std::string> Seen() const {
        std::vector<std::string> seen;
        for (const WfmFolderEntry& entry : entries) {
            seen.push_back(entry.name + ":" + std::to_string(entry.kind));
        }
        // Sorting by bytes puts capitals before small letters and takes the listing's own order
        // out of the comparison; the order has tests of its own.
        std::sort(seen.begin(), seen.end());
        return seen;
    }
    // The pointer leads into entries, so it holds only as long as this object lives and its
    // entries stay unchanged. A name that is not listed gives null.
    const WfmFolderEntry* Find(const std::string& name) const {
        for (const WfmFolderEntry& entry : entries) {
            if (entry.name == name) {
                return &entry;
            }
        }
        return nullptr;
    }
};

Listed List(const std::string& path, const char* charset = "UTF-8") {
    Listed out;
    // Leftovers are planted in both outputs, so a call that appends to them or leaves them alone
    // on a refusal is noticed.
    out.entries.push_back(WfmFolderEntry{"stale", WFM_ENTRY_IMAGE, 1, 1});
    out.shareDir = "stale";
    out.result = WfmListFolder(path.c_str(), out.entries, out.shareDir, "", charset);
    // Read straight after the listing, before another library call can replace the code.
    out.error = WfmLibGetErr();
    return out;
}

std::string Entry(const char* name, WfmEntryKind kind) {
    return std::string(name) + ":" + std::to_string(kind);
}

// A shared folder "share" holding every kind of entry a listing meets, with
// a sibling folder and a folder outside both.
class FolderListing : public ::testing::Test {
protected:
    void SetUp() override {
        m_share = m_root.MakeDir("share");
        m_root.MakeDir("outside");
        m_root.Write("outside/secret.jpg", "S");
        m_root.Write("share/a.jpg", "AAAA");
        m_root.Write("share/B.PNG", "B");
        m_root.Write("share/clip.mp4", "video");
        m_root.Write("share/notes.txt", "text");
        m_root.Write("share/noextension", "x");
        m_root.Write("share/.hidden.jpg", "h");
        m_root.MakeDir("share/.thumbs");
        // 100 bytes against the limit of 50 set below: an image by name, but too big to be shown.
        m_root.Write("share/big.jpg", std::string(100, 'x'));
        // The byte 0xff cannot occur in UTF-8, so this name cannot be given to a visitor as text.
        m_root.Write(std::string("share/bad\xff.jpg"), "not UTF-8");
        m_root.Write("share/Grüße.jpg", "UTF-8");
        // A folder with an image's ending, to show that the type on disk decides the kind before
        // the name does.
        m_root.MakeDir("share/dir.jpg");
        m_root.MakeDir("share/sub");
        m_root.Write("share/sub/x.jpg", "X");
        m_root.MakeDir("share/sub/deep");
        // Opening a FIFO for reading normally waits for a writer, so a listing that opened this
        // one carelessly would hang.
        mkfifo((m_root / "share/fifo.jpg").c_str(), 0644);
        // A relative target is resolved from the directory holding the link, so "sub" means
        // share/sub, and "../outside" further down means the folder next to share.
        Link("sub", "share/dirlink");
        Link("sub/deep", "share/deeplink");
        Link("a.jpg", "share/filelink.jpg");
        Link("../outside", "share/outlink");
        Link(m_root / "outside", "share/abslink");
        Link("..", "share/updir");
        Link("missing", "share/dangling");
        // The kernel resolves this link itself, and it leads to the root of the file system, so
        // reading the link's text is not enough to judge it.
        Link("/proc/self/root", "share/magic");
        // Inside the shared folder, but not beneath the listed sub-folder.
        Link("..", "share/sub/up");
        // Resolves to share/dir.jpg: a real folder in the same shared folder, yet outside sub.
        Link("../dir.jpg", "share/sub/sibling");

        cfg::Config config = cfg::DefaultConfig();
        config.limits.maxFileBytes = 50;
        // "outside" is a shared folder in its own right, so a link from share into it is refused
        // for leaving share and not because its target is unknown.
        config.folders = {{"share", m_share, {}}, {"outside", m_root / "outside", {}}};
        cfg::InstallConfig(config);
    }

    void Link(const std::string& target, const std::string& at) {
        // symlink stores the target without looking it up, which is what allows the dangling link.
        ASSERT_EQ(symlink(target.c_str(), (m_root / at).c_str()), 0) << at;
    }

    ScratchDir m_root;
    std::string m_share;
};

TEST_F(FolderListing, ShowsFoldersAndServedFilesOnly) {
    const Listed listed = List("/share");
    ASSERT_EQ(listed.result, 1) << listed.error;
    EXPECT_EQ(listed.error, wfm::kOk);
    // The shared folder's directory on disk, not the path the visitor asked for.
    EXPECT_EQ(listed.shareDir, m_share);
    // Of the links, only those to folders beneath share remain. "filelink.jpg" is left out
    // although the file it points to is listed itself, and the text file, the hidden names, the
    // oversized image, the badly encoded name and the FIFO are missing as well.
    EXPECT_EQ(listed.Seen(), (std::vector<std::string>{
                                 Entry("B.PNG", WFM_ENTRY_IMAGE),
                                 Entry("Grüße.jpg", WFM_ENTRY_IMAGE),
                                 Entry("a.jpg", WFM_ENTRY_IMAGE),
                                 Entry("clip.mp4", WFM_ENTRY_VIDEO),
                                 Entry("deeplink", WFM_ENTRY_FOLDER),
                                 Entry("dir.jpg", WFM_ENTRY_FOLDER),
                                 Entry("dirlink", WFM_ENTRY_FOLDER),
                                 Entry("sub", WFM_ENTRY_FOLDER),
                             }));
}

TEST_F(FolderListing, GivesSizeAndModificationTime) {
    // utimes takes the access time first and the modification time second; with two different
    // values a mix-up would show.
    const timeval times[2] = {{1600000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes((m_root / "share/a.jpg").c_str(), times), 0);
    // Creating an entry changes a folder's modification time, so this works only once everything
    // in sub exists.
    ASSERT_EQ(utimes((m_root / "share/sub").c_str(), times), 0);

    const Listed listed = List("/share");
    const WfmFolderEntry* file = listed.Find("a.jpg");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size, 4);
    EXPECT_EQ(file->mtime, 1700000000);
    const WfmFolderEntry* folder = listed.Find("sub");
    ASSERT_NE(folder, nullptr);
    // Folders report 0 whatever the file system gives as their size.
    EXPECT_EQ(folder->size, 0);
    EXPECT_EQ(folder->mtime, 1700000000);
    // A link listed as a folder tells of the folder it leads to.
    const WfmFolderEntry* link = listed.Find("dirlink");
    ASSERT_NE(link, nullptr);
    // The link itself was made during this test run, so its own time would be far later than the
    // one set on sub.
    EXPECT_EQ(link->mtime, 1700000000);
}

// Links out of the listed folder are left out even when they stay inside
// the shared folder; the folder itself may be reached through a link.
TEST_F(FolderListing, ListsSubFoldersAlsoThroughALink) {
    const std::vector<std::string> sub = {Entry("deep", WFM_ENTRY_FOLDER), Entry("x.jpg", WFM_ENTRY_IMAGE)};
    // Five spellings of one directory: plain, with a trailing slash, with a doubled slash, through
    // a link inside share, and down into deep and back up.
    for (const char* path : {"/share/sub", "/share/sub/", "/share//sub", "/share/dirlink", "/share/sub/deep/.."}) {
        SCOPED_TRACE(path);
        const Listed listed = List(path);
        ASSERT_EQ(listed.result, 1) << listed.error;
        EXPECT_EQ(listed.Seen(), sub);
    }
    // An empty folder gives an empty list, which also means that the planted "stale" entry is
    // gone.
    EXPECT_EQ(List("/share/sub/deep").Seen(), std::vector<std::string>{});
    EXPECT_EQ(List("/outside").Seen(), std::vector<std::string>{Entry("secret.jpg", WFM_ENTRY_IMAGE)});
}

TEST_F(FolderListing, ARequestRootBoundsTheListingToTheLinksPath) {
    // The root stays in force for the calls that follow until EndRequest, so it has to be ended
    // before a listing outside it can work again.
    wfm::SetRequestRoot("/share/sub");
    EXPECT_EQ(List("/share/sub").Seen(),
              (std::vector<std::string>{Entry("deep", WFM_ENTRY_FOLDER), Entry("x.jpg", WFM_ENTRY_IMAGE)}));
    // "up" and "deep/../.." both climb from sub to share. "/share/dirlink" leads to sub itself but
    // is refused too, because the link lies outside the root; after EndRequest the same path is
    // listed.
    for (const char* path : {"/share/sub/up", "/share/sub/deep/../..", "/share", "/share/dirlink", "/outside"}) {
        SCOPED_TRACE(path);
        const Listed listed = List(path);
        EXPECT_EQ(listed.result, 0);
        EXPECT_EQ(listed.error, wfm::kErrOutsideFolder);
    }
    wfm::EndRequest();
    EXPECT_EQ(List("/share/dirlink").result, 1);
}

TEST_F(FolderListing, RefusesWhatIsNotAFolderInsideTheSharedFolder) {
    struct Case {
        std::string path;
        const char* charset;
        int code;
    };
    // Things that exist but are not folders get the same code as missing ones, while a path that
    // leaves share gets its own, whether by "..", by a link or through the kernel's link. A name
    // that is not shared, a path without a leading slash, broken UTF-8 and another charset are
    // told apart as well.
    const Case cases[] = {
        {"/share/a.jpg", "UTF-8", wfm::kErrNotFound},
        {"/share/fifo.jpg", "UTF-8", wfm::kErrNotFound},
        {"/share/missing", "UTF-8", wfm::kErrNotFound},
        {"/share/dangling", "UTF-8", wfm::kErrNotFound},
        {"/share/filelink.jpg", "UTF-8", wfm::kErrNotFound},
        {"/share/..", "UTF-8", wfm::kErrOutsideFolder},
        {"/share/../outside", "UTF-8", wfm::kErrOutsideFolder},
        {"/share/outlink", "UTF-8", wfm::kErrOutsideFolder},
        {"/share/abslink", "UTF-8", wfm::kErrOutsideFolder},
        {"/share/updir", "UTF-8", wfm::kErrOutsideFolder},
        {"/share/magic", "UTF-8", wfm::kErrOutsideFolder},
        {"/nosuchfolder", "UTF-8", wfm::kErrNoSuchFolder},
        {"share", "UTF-8", wfm::kErrInvalidArgument},
        {"", "UTF-8", wfm::kErrInvalidArgument},
        {std::string("/share/\xff"), "UTF-8", wfm::kErrInvalidName},
        {"/share", "ISO-8859-1", wfm::kErrInvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Listed listed = List(c.path, c.charset);
        EXPECT_EQ(listed.result, 0);
        EXPECT_EQ(listed.error, c.code);
        // A refusal has to clear both outputs, since List had filled them before the call.
        EXPECT_TRUE(listed.entries.empty());
        EXPECT_TRUE(listed.shareDir.empty());
    }
    // List takes a std::string, which cannot be made from a null pointer, so this case calls the
    // library directly.
    std::vector<WfmFolderEntry> entries;
    std::string shareDir;
    EXPECT_EQ(WfmListFolder(nullptr, entries, shareDir, "", "UTF-8"), 0);
    EXPECT_EQ(WfmLibGetErr(), wfm::kErrInvalidArgument);
}

}  // namespace

namespace {

std::vector<std::string> Walked(const std::string& path, size_t stopAfter = 1000) {
    std::vector<std::string> seen;
    int code = wfm::WalkFolder(path, "", wfm::WalkBounds{}, [&](const wfm::WalkedFile& file) {
        struct stat info {};
        EXPECT_EQ(fstat(file.fd, &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << file.relativePath;
        seen.push_back(file.relativePath + ":" + std::to_string(file.info.st_size));
        return seen.size() < stopAfter;
    });
    EXPECT_EQ(code, wfm::kOk) << path;
    return seen;
}

// The walk shows at every level what the listing of that folder shows, and
// a link back to a folder on the way down does not loop.
TEST_F(FolderListing, AWalkGoesDownAsTheListingsShowAndNeverRoundALoop) {
    m_root.Write("share/sub/deep/d.jpg", "DD");
    Link(".", "share/sub/deep/self");
    ASSERT_NE(List("/share/sub/deep").Find("self"), nullptr);
    const std::vector<std::string> everything = {
        "B.PNG:1",          "Grüße.jpg:5",        "a.jpg:4",   "clip.mp4:5",      "deeplink/d.jpg:2",
        "dirlink/x.jpg:1", "dirlink/deep/d.jpg:2", "sub/x.jpg:1", "sub/deep/d.jpg:2",
    };
    EXPECT_EQ(Walked("/share"), everything);
    EXPECT_EQ(Walked("/share/sub"), (std::vector<std::string>{"x.jpg:1", "deep/d.jpg:2"}));
    EXPECT_EQ(Walked("/share", 2), (std::vector<std::string>{"B.PNG:1", "Grüße.jpg:5"}));

    wfm::SetRequestRoot("/share/sub");
    EXPECT_EQ(Walked("/share/sub/deep"), (std::vector<std::string>{"d.jpg:2"}));
    const auto any = [](const wfm::WalkedFile&) { return true; };
    EXPECT_NE(wfm::WalkFolder("/share", "", wfm::WalkBounds{}, any), wfm::kOk);
    wfm::EndRequest();
    EXPECT_NE(wfm::WalkFolder("/share/a.jpg", "", wfm::WalkBounds{}, any), wfm::kOk);
    EXPECT_NE(wfm::WalkFolder("/nothing", "", wfm::WalkBounds{}, any), wfm::kOk);
}

// Three links on each level to the folder below, besides the folder itself,
// make the deepest folder reached by 4^depth ways: the walk ends at its
// bound of folders entered, with nothing but a few empty folders to read.
TEST_F(FolderListing, AWalkStopsAtItsBoundOfFoldersHoweverManyWaysLeadDown) {
    std::string folder = "share/many";
    for (int level = 0; level <= 16; ++level, folder += "/n") {
        m_root.MakeDir(folder);
        for (const char* way : {"a", "b", "c"}) {
            Link("n", folder + "/" + way);
        }
    }
    m_root.MakeDir(folder);
    m_root.Write(folder + "/end.jpg", "E");
    size_t files = 0;
    const auto count = [&](const wfm::WalkedFile&) { return ++files > 0; };
    EXPECT_EQ(wfm::WalkFolder("/share/many", "", wfm::WalkBounds{32, 1000}, count), wfm::kErrTooManyFiles);
    files = 0;
    std::string nearTheEnd = "/share/many";
    for (int level = 0; level < 15; ++level) {
        nearTheEnd += "/n";
    }
    EXPECT_EQ(wfm::WalkFolder(nearTheEnd, "", wfm::WalkBounds{32, 1000}, count), wfm::kOk);
    EXPECT_EQ(files, 16u);
}

}  // namespace

namespace {

// Keeps the order of the entries, unlike Seen, so that sorting and paging can be checked.
std::vector<std::string> Names(const std::vector<WfmFolderEntry>& entries) {
    std::vector<std::string> names;
    for (const WfmFolderEntry& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

TEST(EntryOrder, FoldersFirstThenNamesAsAPersonReadsThemOrDates) {
    auto image = [](const char* name, int64_t mtime = 5) { return WfmFolderEntry{name, WFM_ENTRY_IMAGE, 1, mtime}; };
    auto folder = [](const char* name, int64_t mtime = 5) { return WfmFolderEntry{name, WFM_ENTRY_FOLDER, 0, mtime}; };
    std::vector<WfmFolderEntry> entries = {
        image("img_10.jpg", 1), image("img_9.jpg", 3), image("IMG_2.jpg", 2), image("b.jpg", 9),
        image("Émile.jpg", 1),  folder("zoo", 1),      folder("Alps", 2),     image("élan.jpg", 4),
        image("img_9.jpg", 3),  image("a.jpg", 7),     folder("album 10", 3), folder("album 2", 4),
    };
    // Sorting works in place, so each order starts from its own copy of the same jumbled list.
    std::vector<WfmFolderEntry> byName = entries;
    WfmSortFolderEntries(byName, WFM_SORT_NAME);
    // Runs of digits compare as numbers, so "album 2" precedes "album 10" and "img_9.jpg" precedes
    // "img_10.jpg". Case and accents do not separate names: "élan" and "Émile" stand between "b"
    // and "IMG_2" and are ordered by l before m. The two equal names both stay.
    EXPECT_EQ(Names(byName), (std::vector<std::string>{"album 2", "album 10", "Alps", "zoo", "a.jpg", "b.jpg",
                                                       "élan.jpg", "Émile.jpg", "IMG_2.jpg", "img_9.jpg", "img_9.jpg",
                                                       "img_10.jpg"}));
    std::vector<WfmFolderEntry> byDate = entries;
    WfmSortFolderEntries(byDate, WFM_SORT_DATE);
    // Folders still lead, and then the oldest comes first. Émile.jpg and img_10.jpg share the time
    // 1, so their names settle it.
    EXPECT_EQ(Names(byDate), (std::vector<std::string>{"zoo", "Alps", "album 10", "album 2", "Émile.jpg",
                                                       "img_10.jpg", "IMG_2.jpg", "img_9.jpg", "img_9.jpg",
                                                       "élan.jpg", "a.jpg", "b.jpg"}));
}

struct Paged {
    int result = 0;
    WfmFolderPage page;
};

// An empty token asks for the folder as it is now. Offset and limit count entries, and the page
// brings back the token to send with the next request.
Paged Page(const std::string& path, uint64_t offset, uint64_t limit, const std::string& token = "",
           WfmSortOrder order = WFM_SORT_NAME) {
    Paged out;
    std::string shareDir;
    out.result = WfmListFolderPage(path.c_str(), order, offset, limit, token, out.page, shareDir, "", "UTF-8");
    return out;
}

// A token names a listing of one folder: once the shared folder's name
// stands for another directory (removed and added again elsewhere), the old
// token brings back nothing that was listed before.
TEST_F(FolderListing, ATokenNeverBringsBackTheFolderANameStoodForBefore) {
    const std::string path = "/share/sub";
    Paged before = Page(path, 0, 100);
    ASSERT_NE(before.result, 0);
    EXPECT_EQ(Names(before.page.entries), (std::vector<std::string>{"deep", "x.jpg"}));

    m_root.MakeDir("elsewhere");
    m_root.MakeDir("elsewhere/sub");
    m_root.Write("elsewhere/sub/other.jpg", "O");
    cfg::Config config = cfg::CurrentConfig();
    // This changes a copy; the name "share" goes on meaning the old directory until the config is
    // installed again.
    config.folders[0].directory = m_root / "elsewhere";
    cfg::InstallConfig(config);

    Paged after = Page(path, 0, 100, before.page.token);
    ASSERT_NE(after.result, 0);
    // The path and the token are the same as before, but the entries come from the new directory.
    // Had the token alone chosen the listing, "deep" and "x.jpg" would be back.
    EXPECT_EQ(Names(after.page.entries), (std::vector<std::string>{"other.jpg"}));
    EXPECT_NE(after.page.token, before.page.token);
}

// Pages of one listing hold together while the folder changes, as long as
// the token comes back; without it, the change shows at once.
TEST_F(FolderListing, PagesOfOneTokenHoldTogetherWhileTheFolderChanges) {
    const std::string path = "/share/sub";
    for (int i = 0; i < 5; ++i) {
        m_root.Write("share/sub/p" + std::to_string(i) + ".jpg", "P");
    }
    // The listing is deep, p0 to p4 and x.jpg, 7 entries in all, of which this page takes the
    // first three. The total counts the whole listing, not the page.
    Paged first = Page(path, 0, 3);
    ASSERT_NE(first.result, 0);
    EXPECT_EQ(Names(first.page.entries), (std::vector<std::string>{"deep", "p0.jpg", "p1.jpg"}));
    EXPECT_EQ(first.page.total, 7u);
    // Asking again without a token while nothing has changed leads to the same listing and so to
    // the same token.
    EXPECT_EQ(Page(path, 0, 3).page.token, first.page.token);

    // One file goes and another comes, so the total stays 7 and a mere count could not tell the
    // old listing from the new one.
    ASSERT_EQ(unlink((m_root / "share/sub/p0.jpg").c_str()), 0);
    m_root.Write("share/sub/a.jpg", "A");
    // Offset 3 goes on after deep, p0 and p1 of the first listing, although p0 is no longer on
    // disk. That leaves four entries, fewer than the limit of 10.
    Paged second = Page(path, 3, 10, first.page.token);
    ASSERT_NE(second.result, 0);
    EXPECT_EQ(Names(second.page.entries), (std::vector<std::string>{"p2.jpg", "p3.jpg", "p4.jpg", "x.jpg"}));
    EXPECT_EQ(second.page.token, first.page.token);

    Paged fresh = Page(path, 0, 3);
    EXPECT_NE(fresh.page.token, first.page.token);
    EXPECT_EQ(Names(fresh.page.entries), (std::vector<std::string>{"deep", "a.jpg", "p1.jpg"}));
    // An unknown token is no error; it is answered like a request without one.
    EXPECT_EQ(Page(path, 0, 3, "not a token").page.token, fresh.page.token);
    EXPECT_EQ(Page(path, 0, 100, "", WFM_SORT_DATE).page.total, 7u);
    // With 7 entries the last offset is 6, so offset 7 leaves an empty page.
    EXPECT_TRUE(Page(path, 7, 10).page.entries.empty());

    // A folder that went away is refused, token or not.
    std::filesystem::remove_all(m_root / "share/sub");
    // The token was good a moment ago, so this shows that the folder is looked up on disk even
    // when its listing is already known.
    EXPECT_EQ(Page(path, 0, 3, fresh.page.token).result, 0);
    EXPECT_EQ(Page("/share/a.jpg", 0, 3).result, 0);
}

// What changes in an entry leaves the folder's times as they were: a file
// rewritten in place, or made readable. A new visit sees it within seconds;
// the pages of a token already given stay as listed.
TEST_F(FolderListing, ANewVisitSeesAnEntryChangedInPlaceWithinSeconds) {
    const std::string path = "/share/sub";
    auto sizeOf = [](const Paged& paged, const std::string& name) -> int64_t {
        for (const WfmFolderEntry& entry : paged.page.entries) {
            if (entry.name == name) {
                return entry.size;
            }
        }
        return -1;
    };
    Paged first = Page(path, 0, 10);
    ASSERT_EQ(sizeOf(first, "x.jpg"), 1);
    struct stat before {};
    ASSERT_EQ(stat((m_root / "share/sub").c_str(), &before), 0);
    m_root.Write("share/sub/x.jpg", "XXXXXXX");
    struct stat after {};
    ASSERT_EQ(stat((m_root / "share/sub").c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the folder itself must not change";

    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(sizeOf(Page(path, 0, 10, first.page.token), "x.jpg"), 1) << "a token's pages hold together";
    Paged fresh = Page(path, 0, 10);
    EXPECT_EQ(sizeOf(fresh, "x.jpg"), 7);
    EXPECT_EQ(fresh.page.token, first.page.token) << "the folder's entries are the same";
}

// An entry can leave a listing without the folder's times changing: here a
// file rewritten in place past the size limit. A new visit made after that
// is another listing, so the pages of the token given before stay on the
// one they began: the entry after the gap is neither skipped nor repeated.
TEST_F(FolderListing, ATokensPagesOutliveANewVisitThatListsTheFolderAgain) {
    const std::string path = "/share/sub";
    for (int i = 0; i < 3; ++i) {
        m_root.Write("share/sub/p" + std::to_string(i) + ".jpg", "P");
    }
    Paged first = Page(path, 0, 3);
    ASSERT_EQ(Names(first.page.entries), (std::vector<std::string>{"deep", "p0.jpg", "p1.jpg"}));
    m_root.Write("share/sub/p0.jpg", std::string(60, 'P'));

    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Paged fresh = Page(path, 0, 3);
    EXPECT_EQ(Names(fresh.page.entries), (std::vector<std::string>{"deep", "p1.jpg", "p2.jpg"}));
    EXPECT_NE(fresh.page.token, first.page.token);
    Paged second = Page(path, 3, 3, first.page.token);
    EXPECT_EQ(Names(second.page.entries), (std::vector<std::string>{"p2.jpg", "x.jpg"}));
    EXPECT_EQ(second.page.token, first.page.token);
}

}  // namespace

namespace {

// The owner's listings folder, and pages asked for in a fresh process of
// the owner each time, as when two workers, or two CGI requests, answer one
// visitor.
class OwnersListingFiles : public FolderListing {
protected:
    void SetUp() override {
        FolderListing::SetUp();
        cfg::Config config = cfg::CurrentConfig();
        config.dataDir = m_root / "data";
        cfg::InstallConfig(config);
        m_root.MakeDir("data");
        m_root.MakeDir("data/thumbs", 0711);
        m_root.MakeDir("data/thumbs/" + m_me, 0700);
    }

    // The number of entries of the page of path and its token, as a fresh
    // process of the owner gives them.
    std::string InAnotherProcess(const std::string& token, uint64_t offset = 0, uint64_t limit = 100,
                                 const std::string& path = "/share/sub") {
        int pipeFds[2];
        EXPECT_EQ(pipe(pipeFds), 0);
        pid_t child = fork();
        if (child == 0) {
            WfmFolderPage out;
            std::string shareDir;
            EXPECT_NE(WfmListFolderPage(path.c_str(), WFM_SORT_NAME, offset, limit, token, out, shareDir, m_me,
                                        "UTF-8"),
                      0);
            std::string reply = std::to_string(out.entries.size()) + " " + out.token;
            _exit(write(pipeFds[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 1);
        }
        close(pipeFds[1]);
        char buffer[64] = {};
        ssize_t got = read(pipeFds[0], buffer, sizeof(buffer) - 1);
        close(pipeFds[0]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    }

    const std::string m_me = getpwuid(geteuid())->pw_name;
};

// A listing made by one process of the owner serves the token's pages in
// another.
TEST_F(OwnersListingFiles, AnotherProcessOfTheOwnerServesTheTokensPagesFromItsFile) {
    auto inAnotherProcess = [this](const std::string& token) { return InAnotherProcess(token); };
    const std::string first = inAnotherProcess("");
    ASSERT_EQ(first.substr(0, 2), "2 ");
    const std::string token = first.substr(2);

    // Each call in a process of its own, none of which made the listing.
    m_root.Write("share/sub/new.jpg", "N");
    EXPECT_EQ(inAnotherProcess(token), "2 " + token);
    const std::string current = inAnotherProcess("");
    ASSERT_EQ(current.substr(0, 2), "3 ");
    EXPECT_NE(current.substr(2), token);

    // A file cut short is not believed: the current listing answers.
    const std::string folder = m_root / ("data/thumbs/" + m_me + "/listings");
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::filesystem::resize_file(file.path(), 20);
    }
    EXPECT_EQ(inAnotherProcess(token), current);
}

// A process that holds the folder's current listing still answers an older
// token from its file: it gave the current listing instead, with a token of
// its own, and the visitor's pages started again.
TEST_F(OwnersListingFiles, AProcessHoldingTheCurrentListingAnswersAnOlderTokenFromItsFile) {
    const std::string first = InAnotherProcess("");
    ASSERT_EQ(first.substr(0, 2), "2 ");
    const std::string token = first.substr(2);
    m_root.Write("share/sub/new.jpg", "N");

    WfmFolderPage current;
    std::string shareDir;
    ASSERT_NE(WfmListFolderPage("/share/sub", WFM_SORT_NAME, 0, 100, "", current, shareDir, m_me, "UTF-8"), 0);
    ASSERT_EQ(current.entries.size(), 3u);
    // The child starts with this process's memory, the current listing in it.
    EXPECT_EQ(InAnotherProcess(token), "2 " + token);
}

// The file of a listing made again for a new visit, after an entry left
// it without the folder's times changing, is not the file of the token
// given before it: the token's next page, in a third process, is as the
// first process listed.
TEST_F(OwnersListingFiles, ANewVisitInAnotherProcessLeavesATokensFileAsItWas) {
    for (int i = 0; i < 3; ++i) {
        m_root.Write("share/sub/p" + std::to_string(i) + ".jpg", "P");
    }
    const std::string first = InAnotherProcess("", 0, 3);
    ASSERT_EQ(first.substr(0, 2), "3 ");
    const std::string token = first.substr(2);
    m_root.Write("share/sub/p0.jpg", std::string(60, 'P'));

    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(InAnotherProcess("").substr(0, 2), "4 ") << "a new visit sees the entry gone";
    EXPECT_EQ(InAnotherProcess(token, 3, 3), "2 " + token);
}

// A folder is one listing however its path is written: the spellings a
// visitor may choose ("//", "/./", a trailing "/") made a listing each, in
// the worker's memory and as a file of the whole folder, outside the
// cache's bound.
TEST_F(OwnersListingFiles, EachSpellingOfAFolderIsTheOneListing) {
    const std::string first = InAnotherProcess("");
    for (const char* path : {"/share/sub/", "/share//sub", "/share/./sub", "/share/sub/./", "/share/sub//."}) {
        EXPECT_EQ(InAnotherProcess("", 0, 100, path), first) << path;
    }
    std::set<ino_t> listings;
    for (const auto& file : std::filesystem::directory_iterator(m_root / ("data/thumbs/" + m_me + "/listings"))) {
        struct stat info {};
        ASSERT_EQ(stat(file.path().c_str(), &info), 0);
        listings.insert(info.st_ino);
    }
    EXPECT_EQ(listings.size(), 1u);
}

}  // namespace
