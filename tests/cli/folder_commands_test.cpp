// zeda-webapi folder, as an operator runs it: shared folders and grants in
// the store, and the one-time import of a configuration file's [folders].

#include <gtest/gtest.h>

#include <filesystem>

#include <sstream>
#include <string>

#include "platform/config/config.h"
#include "platform/sharing/link_store.h"
#include "tests/cli/run_command.h"
#include "tests/webfm/test_support.h"

namespace {

using test_support::ScratchDir;

using clitest::Outcome;

// Runs the folder subcommands against a store in a scratch directory of each test's own and checks
// exit status, printed text and what the store then holds. SetUp installs a configuration that
// names the data directory, Run sends a command line through it, and Stored opens the same store
// next to the command to read folders and change counter directly. Both find the store through the
// current configuration, so a test that installs another one, as the import test does, redirects
// both.
class FolderCommand : public ::testing::Test {
protected:
    // The data directory is only named here, not made. The store comes into being with the first
    // changing command.
    void SetUp() override {
        cfg::Config config = cfg::DefaultConfig();
        config.dataDir = m_dir / "data";
        cfg::InstallConfig(config);
    }
    // The installed configuration outlives the fixture, so the default goes back in; otherwise the
    // next user of it would start with this test's paths.
    void TearDown() override { cfg::InstallConfig(cfg::DefaultConfig()); }

    // args is taken by value, so the insert touches a private copy. An empty list becomes a bare
    // "folder", which the refusal table uses.
    Outcome Run(std::vector<std::string> args) {
        args.insert(args.begin(), "folder");
        return clitest::RunInstalled(args);
    }
    std::vector<cfg::SharedFolder> Stored(int64_t& generation) {
        std::string error;
        // ExistingOnly makes a missing store a test failure instead of quietly creating an empty
        // one.
        auto store = sharing::LinkStore::OpenConfigured(cfg::CurrentConfig(), sharing::OpenMode::ExistingOnly, error);
        std::vector<cfg::SharedFolder> folders;
        // An ASSERT cannot be used in a function that returns a value, so this only records the
        // failure and the check below keeps a null store from being used. The caller's generation
        // then keeps the value it came with.
        EXPECT_NE(store, nullptr) << error;
        if (store) {
            EXPECT_TRUE(store->ReadFolders(folders, generation, error)) << error;
        }
        return folders;
    }

    ScratchDir m_dir;
};

TEST_F(FolderCommand, EveryChangeLandsInTheStoreAndMovesTheCounter) {
    std::string photos = m_dir.MakeDir("photos");
    // The directory is given with a trailing slash, and the listing below must show it without
    // one.
    Outcome added = Run({"add", "photos", photos + "/", "--grant", "nobody:ro", "--grant", "root:rw"});
    ASSERT_EQ(added.status, cli::kExitOk) << added.err;
    ASSERT_EQ(Run({"add", "more", m_dir.MakeDir("more")}).status, cli::kExitOk);
    Outcome listed = Run({"list"});
    EXPECT_EQ(listed.status, cli::kExitOk);
    // The listing goes by name, not by order of adding: "more" comes first though it was added
    // second. A folder without grants ends right after its directory.
    EXPECT_EQ(listed.out, "more\t" + m_dir / "more" + "\nphotos\t" + photos + "\tnobody:ro\troot:rw\n");

    int64_t before = 0;
    // The counter after both adds is the baseline. The test asks only that it grows, not by how
    // much.
    Stored(before);
    struct Step {
        std::vector<std::string> args;
        const char* listed;  // photos' grants afterwards
    };
    // The steps build on each other, so their order matters. Granting to nobody again replaces ro
    // with rw instead of adding a second entry, and root comes back as ro after its rw was
    // revoked.
    const Step steps[] = {
        {{"grant", "photos", "nobody:rw"}, "\tnobody:rw\troot:rw"},
        {{"revoke", "photos", "root"}, "\tnobody:rw"},
        {{"grant", "photos", "root:ro"}, "\tnobody:rw\troot:ro"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::PrintToString(step.args));
        Outcome outcome = Run(step.args);
        ASSERT_EQ(outcome.status, cli::kExitOk) << outcome.err;
        int64_t after = 0;
        std::vector<cfg::SharedFolder> folders = Stored(after);
        EXPECT_GT(after, before);
        // Moving the baseline makes each step answer for its own increase; one early jump cannot
        // cover for a later step that leaves the counter alone.
        before = after;
        EXPECT_NE(Run({"list"}).out.find("photos\t" + photos + step.listed + "\n"), std::string::npos);
    }
    ASSERT_EQ(Run({"remove", "photos"}).status, cli::kExitOk);
    int64_t removed = 0;
    std::vector<cfg::SharedFolder> folders = Stored(removed);
    EXPECT_GT(removed, before);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].name, "more");
    // A folder added again under the name starts without the old grants.
    ASSERT_EQ(Run({"add", "photos", photos}).status, cli::kExitOk);
    // The newline directly after the directory is the proof: a surviving "\tnobody:rw" would stand
    // between the two and the search would fail.
    EXPECT_NE(Run({"list"}).out.find("photos\t" + photos + "\n"), std::string::npos);
}

TEST_F(FolderCommand, RefusesWithOneLine) {
    std::string dir = m_dir.MakeDir("d");
    // This folder is what the "taken" cases run into, and its single grant is compared again after
    // the table.
    ASSERT_EQ(Run({"add", "taken", dir, "--grant", "nobody:ro"}).status, cli::kExitOk);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{}, cli::kExitUsage, "zeda-webapi folder: A subcommand is required"},
        {{"rename", "a", "b"}, cli::kExitUsage, "zeda-webapi folder: A subcommand is required"},
        {{"add", "x"}, cli::kExitUsage, "zeda-webapi folder add: DIR is required"},
        {{"add", "taken", dir}, cli::kExitFailure, "exists already"},
        {{"add", "a/b", dir}, cli::kExitUsage, "not a usable folder name"},
        {{"add", "x", m_dir / "missing"}, cli::kExitFailure, "is not a directory"},
        {{"add", "x", m_dir.Write("file", "")}, cli::kExitFailure, "is not a directory"},
        {{"add", "x", dir, "--grant", "nobody"}, cli::kExitUsage, "is not USER:ro or USER:rw"},
        {{"add", "x", dir, "--grant", "nobody:admin"}, cli::kExitUsage, "is not USER:ro or USER:rw"},
        {{"add", "x", dir, "--grant"}, cli::kExitUsage, "--grant: 1 required"},
        {{"add", "x", dir, "--grant", "no-such-user-here:ro"}, cli::kExitFailure, "no such user"},
        {{"add", "bad\xff", dir}, cli::kExitFailure, "is not UTF-8"},
        {{"remove", "absent"}, cli::kExitFailure, "no folder 'absent'"},
        {{"grant", "absent", "nobody:ro"}, cli::kExitFailure, "no folder 'absent'"},
        {{"grant", "taken", "nobody:none"}, cli::kExitUsage, "is not USER:ro or USER:rw"},
        {{"grant", "taken"}, cli::kExitUsage, "GRANT is required"},
        {{"revoke", "taken", "root"}, cli::kExitFailure, "grants 'root' nothing"},
        {{"revoke", "absent", "root"}, cli::kExitFailure, "no folder 'absent'"},
        {{"list", "extra"}, cli::kExitUsage, "not expected: extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
        // The first newline has to be the last character, which means exactly one line. Empty text
        // would pass here, since both sides wrap to npos, but the search above fails on it.
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }
    // No refused command may leave a trace: no folder "x" appears and "taken" keeps its one grant.
    EXPECT_EQ(Run({"list"}).out, "taken\t" + dir + "\tnobody:ro\n");
}

TEST_F(FolderCommand, ListKeepsEachFolderOnOneLineWhateverItsDirectoryHolds) {
    const std::string dir = m_dir.MakeDir("new\nfake\tcolumns");
    ASSERT_EQ(Run({"add", "odd", dir, "--grant", "nobody:ro"}).status, cli::kExitOk);
    // Newline and tab are the listing's own separators, so each is printed as four visible
    // characters, \x0a and \x09. The expected text is built with m_dir but names no real
    // directory.
    EXPECT_EQ(Run({"list"}).out, "odd\t" + m_dir / "new\\x0afake\\x09columns" + "\tnobody:ro\n");
}

TEST_F(FolderCommand, TheFilesFoldersAreTakenInOnceAndSaidSo) {
    std::string file = m_dir.Write("zeda.toml", "data_dir = \"" + m_dir / "data" + "\"\n[folders.old]\ndirectory = \"" +
                                                    m_dir.MakeDir("old") + "\"\nusers = { nobody = \"ro\" }\n");
    cfg::Config config = cfg::DefaultConfig();
    std::string error;
    ASSERT_TRUE(cfg::LoadConfigFile(file, config, error)) << error;
    // This replaces the configuration from SetUp with one loaded from the file, which is where the
    // import finds both the folder and the name to report.
    cfg::InstallConfig(config);

    // Reading takes nothing in: the store is made by the first change.
    Outcome none = Run({"list"});
    EXPECT_EQ(none.status, cli::kExitFailure);
    EXPECT_NE(none.err.find("and takes in the [folders] of " + file), std::string::npos) << none.err;
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data"));
    Outcome first = Run({"grant", "old", "nobody:rw"});
    ASSERT_EQ(first.status, cli::kExitOk) << first.err;
    // The import has to run before the grant itself: "old" is known only from the file, and a
    // grant on an unknown folder is refused.
    EXPECT_NE(first.err.find("took 1 shared folder from " + file + " into the store"), std::string::npos)
        << first.err;
    EXPECT_EQ(Run({"list"}).out, "old\t" + m_dir / "old" + "\tnobody:rw\n");
    // Removed from the store, the file's folder stays removed.
    ASSERT_EQ(Run({"remove", "old"}).status, cli::kExitOk);
    // The configuration still lists the folder, yet nothing is taken in again: the listing is
    // empty and no import message appears.
    Outcome later = Run({"list"});
    EXPECT_EQ(later.out, "");
    EXPECT_EQ(later.err, "");
}

}  // namespace
