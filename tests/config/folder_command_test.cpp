#include "platform/config/folder_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/config/config.h"
#include "tests/webfm/test_support.h"

namespace {

using test_support::ScratchDir;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class FolderCommand : public ::testing::Test {
protected:
    Outcome Run(std::vector<std::string> args) {
        srv::CommandContext context{m_configPath, std::move(args)};
        std::ostringstream out, err;
        int status = cfg::RunFolderCommand(context, out, err);
        return {status, out.str(), err.str()};
    }
    cfg::Config Load() {
        cfg::Config config = cfg::DefaultConfig();
        std::string error;
        EXPECT_TRUE(cfg::LoadConfigFile(m_configPath, config, error)) << error;
        return config;
    }

    ScratchDir m_dir;
    // A directory that does not exist yet: the command makes it.
    std::string m_configPath = m_dir / "etc/zeda/zeda-webapi.toml";
};

TEST_F(FolderCommand, AddListRemoveEditTheFile) {
    std::string photos = m_dir.MakeDir("photos");
    Outcome added = Run({"add", "photos", photos + "/", "--grant", "nobody:ro", "--grant", "root:rw"});
    ASSERT_EQ(added.status, srv::kExitOk) << added.err;

    cfg::Config config = Load();
    ASSERT_EQ(config.folders.size(), 1u);
    EXPECT_EQ(config.folders[0].directory, photos);
    EXPECT_EQ(config.folders[0].AccessOf("nobody"), cfg::Access::ReadOnly);
    EXPECT_EQ(config.folders[0].AccessOf("root"), cfg::Access::ReadWrite);
    EXPECT_EQ(config.folders[0].AccessOf("someone"), cfg::Access::None);

    ASSERT_EQ(Run({"add", "more", m_dir.MakeDir("more")}).status, srv::kExitOk);
    Outcome listed = Run({"list"});
    EXPECT_EQ(listed.status, srv::kExitOk);
    EXPECT_EQ(listed.out, "more\t" + m_dir / "more" + "\nphotos\t" + photos + "\tnobody:ro\troot:rw\n");

    ASSERT_EQ(Run({"remove", "photos"}).status, srv::kExitOk);
    config = Load();
    ASSERT_EQ(config.folders.size(), 1u);
    EXPECT_EQ(config.folders[0].name, "more");
}

TEST_F(FolderCommand, KeepsOtherSettingsOfTheFile) {
    test_support::RunProgram({"mkdir", "-p", m_dir / "etc/zeda"});
    m_dir.Write("etc/zeda/zeda-webapi.toml", "data_dir = \"/srv/state\"\n[server]\nlisten = \"0.0.0.0:9000\"\n");
    ASSERT_EQ(Run({"add", "p", m_dir.MakeDir("p")}).status, srv::kExitOk);
    cfg::Config config = Load();
    EXPECT_EQ(config.dataDir, "/srv/state");
    EXPECT_EQ(config.server.listen, "0.0.0.0:9000");
    EXPECT_EQ(config.folders.size(), 1u);
}

TEST_F(FolderCommand, RefusesWithOneLine) {
    std::string dir = m_dir.MakeDir("d");
    ASSERT_EQ(Run({"add", "taken", dir}).status, srv::kExitOk);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{}, srv::kExitUsage, "usage:"},
        {{"rename", "a", "b"}, srv::kExitUsage, "usage:"},
        {{"add", "x"}, srv::kExitUsage, "usage:"},
        {{"add", "taken", dir}, srv::kExitFailure, "exists already"},
        {{"add", "a/b", dir}, srv::kExitUsage, "not a usable folder name"},
        {{"add", "x", m_dir / "missing"}, srv::kExitFailure, "is not a directory"},
        {{"add", "x", m_dir.Write("file", "")}, srv::kExitFailure, "is not a directory"},
        {{"add", "x", dir, "--grant", "nobody"}, srv::kExitUsage, "is not USER:ro or USER:rw"},
        {{"add", "x", dir, "--grant", "nobody:admin"}, srv::kExitUsage, "is not USER:ro or USER:rw"},
        {{"add", "x", dir, "--grant"}, srv::kExitUsage, "usage:"},
        {{"add", "x", dir, "--grant", "no-such-user-here:ro"}, srv::kExitFailure, "no such user"},
        {{"remove", "absent"}, srv::kExitFailure, "no folder 'absent'"},
        {{"add", "bad\xff", dir}, srv::kExitFailure, "is not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }
    EXPECT_EQ(Load().folders.size(), 1u);
}

TEST_F(FolderCommand, BrokenFileIsReportedAndLeftAlone) {
    test_support::RunProgram({"mkdir", "-p", m_dir / "etc/zeda"});
    m_dir.Write("etc/zeda/zeda-webapi.toml", "bogus = 1\n");
    Outcome outcome = Run({"add", "p", m_dir.MakeDir("p")});
    EXPECT_EQ(outcome.status, srv::kExitUsage);
    EXPECT_NE(outcome.err.find("'bogus' is not a known key"), std::string::npos) << outcome.err;
    std::ifstream file(m_configPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "bogus = 1\n");
}

}  // namespace
