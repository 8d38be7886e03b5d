// serve checks its store before it listens: a store it cannot trust stops
// it with one line that names the store and what to do, rather than a
// server that refuses every link.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/server/harness/server_process.h"
#include "tests/support/free_port.h"
#include "tests/webfm/test_support.h"

namespace {

class StoreAtStart : public ::testing::Test {
protected:
    void SetUp() override {
        zt::WriteFile(m_config, "data_dir = \"" + m_dir / "data" + "\"\n[server]\nlisten = \"127.0.0.1:" +
                                    std::to_string(test_support::FreeLoopbackPort()) + "\"\n");
        ASSERT_EQ(Run({"folder", "add", "first", m_dir.MakeDir("first")}).exitCode, 0);
    }
    zt::RunResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--config", m_config, "--modules", zt::EchoModuleDir()});
        if (args[4] != "serve") {
            args.erase(args.begin() + 2, args.begin() + 4);
        }
        return zt::RunWebapi(args, {});
    }
    void Overwrite(off_t offset, const std::string& bytes) {
        std::fstream file(m_store, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    test_support::ScratchDir m_dir;
    std::string m_config = m_dir / "zeda-webapi.toml";
    std::string m_store = m_dir / "data/links.sqlite";
};

TEST_F(StoreAtStart, ACorruptedStoreStopsServeWithOneLine) {
    // A store with folders in it, several pages long.
    for (int i = 0; i < 40; ++i) {
        std::string name = "folder" + std::to_string(i) + std::string(200, 'x');
        ASSERT_EQ(Run({"folder", "add", name, m_dir.MakeDir("d" + std::to_string(i))}).exitCode, 0);
    }
    ASSERT_EQ(Run({"store", "check"}).exitCode, 0);
    Overwrite(4096, std::string(100, '\x5a'));  // the header of a table's page
    for (const std::vector<std::string>& args : {std::vector<std::string>{"serve"}, {"store", "check"}}) {
        SCOPED_TRACE(args[0]);
        zt::RunResult run = Run(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(m_store), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("restore the store from a backup"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(StoreAtStart, ASchemaNewerThanTheProgramStopsServeWithOneLine) {
    ASSERT_EQ(test_support::RunProgram({"sqlite3", m_store, "PRAGMA user_version = 7"}), 0);
    zt::RunResult run = Run({"serve"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(m_store + ": written by a newer program (schema 7"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    zt::RunResult migrate = Run({"store", "migrate"});
    EXPECT_EQ(migrate.exitCode, 1);
    EXPECT_NE(migrate.err.find("newer program"), std::string::npos) << migrate.err;
}

TEST_F(StoreAtStart, AStoreServerThatDoesNotAnswerStopsServeWithOneLine) {
    const std::string url = "postgresql://zeda:hunter2@127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort()) +
                            "/zeda";
    zt::WriteFile(m_config, zt::ReadFile(m_config) + "[store]\nurl = \"" + url + "\"\n");
    zt::RunResult run = Run({"serve"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("postgresql://zeda@127.0.0.1:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Connection refused"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

// Folders are taken in from the file once, when the store is first opened:
// folders written into the file later are not read, and serve says so.
TEST_F(StoreAtStart, FoldersAddedToTheFileLaterAreNamedAsNotRead) {
    zt::WriteFile(m_config, zt::ReadFile(m_config) + "[folders.late]\ndirectory = \"" + m_dir.MakeDir("late") + "\"\n");
    zt::RunResult check = Run({"store", "check"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_NE(check.err.find("[folders] in " + m_config + " is not read"), std::string::npos) << check.err;
    EXPECT_EQ(Run({"folder", "list"}).out.find("late"), std::string::npos);
}

}  // namespace
