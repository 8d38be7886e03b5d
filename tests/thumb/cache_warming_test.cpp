// Warming a shared folder's thumbnails for the users it is shared with, as
// those users, and pruning the cache. The test
// process runs no image operation, since it forks the command's workers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/thumb/cache.h"
#include "platform/thumb/cache_warming.h"
#include "support.h"
#include "tests/webfm/test_support.h"

namespace {

using namespace thumbtest;
namespace fs = std::filesystem;

// Thumbnails in an owner's cache folder: its temporaries and its makers'
// lock are hidden names.
size_t EntriesIn(const std::string& folder) {
    size_t entries = 0;
    for (const auto& item : fs::directory_iterator(folder)) {
        entries += item.path().filename().string()[0] != '.' ? 1 : 0;
    }
    return entries;
}

// The wait status of a child that ended by signal.
int StatusOfAChildKilledBy(int signal) {
    pid_t child = fork();
    if (child == 0) {
        ::signal(signal, SIG_DFL);
        raise(signal);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// The summary's reasons name what the operator can change, by its key.
TEST(CacheWarming, AFileThatRanOutOfCPUTimeNamesTheKeyOfTheLimit) {
    const int status = StatusOfAChildKilledBy(SIGXCPU);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(thumb::WarmFailureReason(status, false), "ran out of CPU time (limits.cpu_s)");
    cfg::Config config = cfg::DefaultConfig();
    std::string error;
    test_support::ScratchDir dir;
    EXPECT_TRUE(cfg::LoadConfigFile(dir.Write("limits.toml", "[limits]\ncpu_s = 5\n"), config, error)) << error;
    EXPECT_EQ(thumb::WarmFailureReason(StatusOfAChildKilledBy(SIGTERM), false), "crashed (Terminated)");
    EXPECT_EQ(thumb::WarmFailureReason(status, true), "timed out");
}

TEST(CacheWarming, PlansOnlyWhatCanBeWarmed) {
    TempDir data;
    test_support::ScratchDir folder;
    InstallTestConfig(data.Path(), [&](cfg::Config& config) {
        config.folders.push_back({"nobodys", folder.Path(), {{"root", cfg::Access::None}}});
        config.folders.push_back({"gone", folder.Path() + "/missing", {{"root", cfg::Access::ReadOnly}}});
    });
    using Outcome = thumb::WarmPlan::Outcome;
    const std::pair<std::string, Outcome> cases[] = {
        {"/nowhere", Outcome::NoSuchFolder},
        {"/", Outcome::NoSuchFolder},
        {"/nobodys", Outcome::NobodyToWarmFor},
        {"/gone", Outcome::CannotOpen},
    };
    for (const auto& [path, outcome] : cases) {
        thumb::WarmPlan plan = thumb::PlanWarming(path, "");
        EXPECT_EQ(plan.outcome, outcome) << path;
        EXPECT_FALSE(plan.problem.empty()) << path;
    }
    EXPECT_EQ(thumb::PlanWarming("/nobodys", "root").outcome, Outcome::Ready);

    // The path is reached as the files' resolution reaches it: root lists
    // nothing outside the folder, whatever a user who writes it puts there.
    folder.MakeDir("in");
    fs::create_symlink("/etc", folder / "out");
    fs::create_symlink("in", folder / "inner");
    for (const char* path : {"/nobodys/out", "/nobodys/in/../.."}) {
        thumb::WarmPlan plan = thumb::PlanWarming(path, "root");
        EXPECT_EQ(plan.outcome, Outcome::CannotOpen) << path;
        EXPECT_TRUE(plan.files.empty()) << path;
    }
    EXPECT_EQ(thumb::PlanWarming("/nobodys/inner", "root").outcome, Outcome::Ready);
}

TEST(CacheWarming, WarmMakesEachSharedUsersThumbnailsAsThatUser) {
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

    thumb::WarmPlan plan = thumb::PlanWarming("/photos/sub", "");
    ASSERT_EQ(plan.outcome, thumb::WarmPlan::Outcome::Ready) << plan.problem;
    EXPECT_EQ(plan.files, (std::vector<std::string>{"/photos/sub/a.jpg", "/photos/sub/b.JPG"}));
    EXPECT_EQ(plan.owners, std::vector<std::string>{reader.Name()});
    std::vector<size_t> progress;
    thumb::WarmSummary summary = thumb::WarmThumbnails(plan, {"small", "medium"}, 2,
                                                       [&](size_t done, size_t) { progress.push_back(done); });
    EXPECT_EQ(summary.total, 2u);
    EXPECT_EQ(summary.made, 2u);
    EXPECT_TRUE(summary.refusals.empty());
    EXPECT_EQ(progress, (std::vector<size_t>{1, 2}));

    std::string mine = data.Path() + "/thumbs/" + reader.Name();
    struct stat status {};
    ASSERT_EQ(stat(mine.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, reader.Uid());
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    for (const auto& entry : fs::directory_iterator(mine)) {
        ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, reader.Uid()) << entry.path();
    }
    EXPECT_EQ(EntriesIn(mine), 8u) << "two pictures at two sizes, each as JPEG and as WebP";
    EXPECT_FALSE(fs::exists(data.Path() + "/thumbs/" + other.Name()));

    // The whole cache above its bound: pruning takes it down.
    thumb::PruneCache(data.Path() + "/thumbs", 1);
    EXPECT_EQ(EntriesIn(mine), 0u);
}

TEST(CacheWarming, WarmReportsFilesItCouldNotMake) {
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
    thumb::WarmSummary summary = thumb::WarmThumbnails(thumb::PlanWarming("/photos", ""), {"small"}, 1, nullptr);
    EXPECT_EQ(summary.made, 0u);
    ASSERT_EQ(summary.refusals.size(), 1u);
    EXPECT_EQ(summary.refusals.begin()->second, 1u);
    EXPECT_EQ(summary.refusals.begin()->first, "refused: content does not match the extension");
    // Within cache.failure_ttl_s the second try is refused from the cache, and says so.
    summary = thumb::WarmThumbnails(thumb::PlanWarming("/photos", ""), {"small"}, 1, nullptr);
    ASSERT_EQ(summary.refusals.size(), 1u);
    EXPECT_NE(summary.refusals.begin()->first.find("refused on an earlier try"), std::string::npos);
}

// A thumbnail the cache could not keep costs the next visitor its decoding:
// warming says so rather than count it made.
TEST(CacheWarming, AThumbnailTheCacheDidNotKeepIsNotCountedMade) {
    if (!test_support::RunningAsRoot()) {
        GTEST_SKIP() << "needs root to act as the folder's users";
    }
    test_support::SystemUser reader("reader");
    test_support::ScratchDir folder;
    fs::copy_file(CorpusPath("libjpeg-turbo/testorig.jpg"), folder / "a.jpg");
    TempDir data;
    chmod(data.Path().c_str(), 0711);
    InstallTestConfig(data.Path(), [&](cfg::Config& config) {
        config.folders.push_back({"photos", folder.Path(), {{reader.Name(), cfg::Access::ReadOnly}}});
        // A floor of the whole file system: no entry can be written.
        config.cache.minFreeBytes = 0;
        config.cache.minFreePercent = 100;
    });
    thumb::WarmSummary summary = thumb::WarmThumbnails(thumb::PlanWarming("/photos", ""), {"small"}, 1, nullptr);
    EXPECT_EQ(summary.total, 1u);
    EXPECT_EQ(summary.made, 0u);
    ASSERT_EQ(summary.refusals.size(), 1u);
    EXPECT_NE(summary.refusals.begin()->first.find("not cached"), std::string::npos) << summary.refusals.begin()->first;
    EXPECT_EQ(EntriesIn(data.Path() + "/thumbs/" + reader.Name()), 0u);
}

}  // namespace
