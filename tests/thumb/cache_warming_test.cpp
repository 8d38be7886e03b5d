// `zeda-webapi thumbs`: warming a shared folder's thumbnails for the users
// it is shared with, as those users, and pruning the cache. The test
// process runs no image operation, since it forks the command's workers.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/thumb/cache.h"
#include "platform/thumb/cache_warming.h"
#include "support.h"
#include "tests/webfm/test_support.h"

namespace {

using namespace thumbtest;
namespace fs = std::filesystem;

int RunThumbs(std::vector<std::string> args) {
    srv::CommandContext context;
    context.args = std::move(args);
    return thumb::RunThumbsCommand(context);
}

TEST(ThumbsCommand, BadArgumentsAreUsageErrors) {
    TempDir data;
    InstallTestConfig(data.Path());
    const std::vector<std::string> cases[] = {
        {},
        {"frob"},
        {"warm"},
        {"warm", "/nowhere"},
        {"warm", "relative/path"},
        {"warm", "/photos", "--jobs", "0"},
        {"warm", "/photos", "--jobs", "many"},
        {"warm", "/photos", "--size"},
        {"prune", "extra"},
    };
    for (const std::vector<std::string>& args : cases) {
        EXPECT_EQ(RunThumbs(args), srv::kExitUsage) << testing::PrintToString(args);
    }
}

TEST(ThumbsCommand, WarmMakesEachSharedUsersThumbnailsAsThatUser) {
    if (!test_support::RunningAsRoot()) {
        GTEST_SKIP() << "needs root to act as the folder's users";
    }
    test_support::SystemUser reader("reader");
    test_support::SystemUser other("other");
    test_support::ScratchDir folder;
    folder.MakeDir("sub");
    fs::copy_file(CorpusPath("exif-orientation/Landscape_6.jpg"), folder / "sub/a.jpg");
    fs::copy_file(CorpusPath("libjpeg-turbo/testorig.jpg"), folder / "sub/b.JPG");
    folder.Write("sub/notes.txt", "not a picture");
    fs::create_symlink("/etc/passwd", folder / "sub/link.jpg");
    TempDir data;
    chmod(data.Path().c_str(), 0711);
    InstallTestConfig(data.Path(), [&](cfg::Config& config) {
        cfg::SharedFolder shared;
        shared.name = "photos";
        shared.directory = folder.Path();
        shared.users = {{reader.Name(), cfg::Access::ReadOnly}, {other.Name(), cfg::Access::None}};
        config.folders.push_back(shared);
    });

    EXPECT_EQ(RunThumbs({"warm", "/photos/sub", "--jobs", "2", "--size", "small", "--size", "medium"}), srv::kExitOk);

    std::string mine = data.Path() + "/thumbs/" + reader.Name();
    struct stat status {};
    ASSERT_EQ(stat(mine.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, reader.Uid());
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(mine)) {
        ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, reader.Uid()) << entry.path();
        ++entries;
    }
    EXPECT_EQ(entries, 8) << "two pictures at two sizes, each as JPEG and as WebP";
    EXPECT_FALSE(fs::exists(data.Path() + "/thumbs/" + other.Name()));

    // The whole cache above its bound: pruning takes it down.
    InstallTestConfig(data.Path(), [](cfg::Config& config) { config.cache.maxBytes = 1; });
    EXPECT_EQ(RunThumbs({"prune"}), srv::kExitOk);
    EXPECT_TRUE(fs::is_empty(mine));
}

TEST(ThumbsCommand, WarmReportsFilesItCouldNotMake) {
    if (!test_support::RunningAsRoot()) {
        GTEST_SKIP() << "needs root to act as the folder's users";
    }
    test_support::SystemUser reader("reader");
    test_support::ScratchDir folder;
    folder.Write("broken.jpg", "not a picture");
    TempDir data;
    chmod(data.Path().c_str(), 0711);
    InstallTestConfig(data.Path(), [&](cfg::Config& config) {
        cfg::SharedFolder shared;
        shared.name = "photos";
        shared.directory = folder.Path();
        shared.users = {{reader.Name(), cfg::Access::ReadOnly}};
        config.folders.push_back(shared);
    });
    EXPECT_EQ(RunThumbs({"warm", "/photos"}), srv::kExitFailure);
}

}  // namespace
