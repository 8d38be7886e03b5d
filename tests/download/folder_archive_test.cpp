// OutputFolderArchive as the Download module calls it: the whole reply on
// standard output, and a folder past the configured bounds refused whole.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "host/file_download.h"
#include "platform/config/config.h"
#include "platform/framework/stdout_capture.h"
#include "tests/module/stdout_capture.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_dir.h"

namespace {

// Grows a file from small to large bytes and cuts it back, over and over,
// until it goes out of scope.
class FileChanger {
public:
    FileChanger(const std::string& path, off_t small, off_t large)
        : m_thread([this, path, small, large] { Run(path, small, large); }) {}
    ~FileChanger() {
        m_stop = true;
        m_thread.join();
    }
    FileChanger(const FileChanger&) = delete;
    FileChanger& operator=(const FileChanger&) = delete;

private:
    void Run(const std::string& path, off_t small, off_t large) {
        const std::string tail(static_cast<size_t>(large - small), 'A');
        while (!m_stop) {
            std::ofstream(path, std::ios::app) << tail;
            if (truncate(path.c_str(), small) != 0) {
                ADD_FAILURE() << "truncate: " << std::strerror(errno);
                return;
            }
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class FolderArchive : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.Write("share/a.jpg", "AAAA");
        m_dir.Write("share/b.png", "BB");
        m_dir.Write("share/sub/c.mp4", "CCCCCC");
        m_dir.Write("share/notes.txt", "not served");
    }
    void TearDown() override { cfg::InstallConfig(cfg::DefaultConfig()); }

    std::string Reply(int64_t maxFiles, int64_t maxBytes) {
        cfg::Config config = cfg::DefaultConfig();
        config.download.zipMaxFiles = maxFiles;
        config.download.zipMaxBytes = maxBytes;
        config.folders = {{"share", m_dir / "share", {}}};
        cfg::InstallConfig(config);
        StdoutCapture capture;
        EXPECT_TRUE(OutputFolderArchive("/share", "", "share.zip"));
        return capture.Finish();
    }

    test_support::ScratchDir m_dir;
};

TEST_F(FolderArchive, WithinTheBoundsTheArchiveOtherwise413) {
    struct Case {
        int64_t maxFiles;
        int64_t maxBytes;
        bool archive;
    };
    const Case cases[] = {
        {3, 12, true}, {0, 0, true}, {2, 0, false}, {0, 11, false}, {3, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.maxFiles << " files, " << c.maxBytes << " bytes");
        const std::string reply = Reply(c.maxFiles, c.maxBytes);
        if (c.archive) {
            EXPECT_EQ(reply.rfind("Content-Type: application/zip\r\n", 0), 0u) << reply.substr(0, 80);
            EXPECT_NE(reply.find("\r\n\r\nPK\x03\x04"), std::string::npos);
            EXPECT_EQ(reply.find("notes.txt"), std::string::npos);
            EXPECT_NE(reply.find("sub/c.mp4"), std::string::npos);
        } else {
            EXPECT_EQ(reply.rfind("Status: 413 Content Too Large\r\n", 0), 0u) << reply.substr(0, 80);
            EXPECT_EQ(reply.find("PK"), std::string::npos);
        }
    }
}

// Written into a file, as a host that keeps the whole reply does, an
// archive past the process's file size limit is refused before it is made.
TEST_F(FolderArchive, AnArchivePastTheFileSizeLimitOfItsOutputIs413) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    std::string tight;
    std::string roomy;
    {
        rlimit small = saved;
        small.rlim_cur = 2000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        tight = Reply(0, 0);
        small.rlim_cur = 8000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        roomy = Reply(0, 0);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    }
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(tight.rfind("Status: 413 Content Too Large\r\n", 0), 0u) << tight.substr(0, 80);
    EXPECT_EQ(roomy.rfind("Content-Type: application/zip\r\n", 0), 0u) << roomy.substr(0, 80);
}

// The host's capture keeps one file for its replies and rewinds it: what an
// earlier, longer reply left beyond the offset is not this reply's.
TEST_F(FolderArchive, AReplyFileKeptFromEarlierRepliesCountsFromItsOffset) {
    cfg::Config config = cfg::DefaultConfig();
    config.folders = {{"share", m_dir / "share", {}}};
    cfg::InstallConfig(config);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 8000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    std::string earlier;
    std::string archive;
    {
        fw::StdoutCapture capture;
        ASSERT_TRUE(capture.Start(error)) << error;
        const std::string longReply(7000, 'x');
        EXPECT_EQ(write(STDOUT_FILENO, longReply.data(), longReply.size()), 7000);
        EXPECT_TRUE(capture.Finish(earlier, error)) << error;
    }
    {
        fw::StdoutCapture capture;
        ASSERT_TRUE(capture.Start(error)) << error;
        EXPECT_TRUE(OutputFolderArchive("/share", "", "share.zip"));
        EXPECT_TRUE(capture.Finish(archive, error)) << error;
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(earlier.size(), 7000u);
    EXPECT_EQ(archive.rfind("Content-Type: application/zip\r\n", 0), 0u) << archive.substr(0, 80);
}

// Another user of the folder changes a file between the count and the copy,
// over and over: each archive is refused (413 past the bounds, 503 for a
// file cut short while copied) or whole, never a 200 with files missing or
// without its central directory.
TEST_F(FolderArchive, AFolderChangingWhileArchivedIsRefusedOrWrittenWhole) {
    struct Case {
        const char* what;
        int64_t maxBytes;
        const char* refusal;
        const char* property;
    };
    constexpr off_t kSmall = 1 << 19;
    constexpr off_t kLarge = 1 << 21;
    const Case cases[] = {
        {"growing past the bound", kSmall + 8, "Status: 413 Content Too Large\r\n", "refused_grown"},
        {"shrinking while copied", 0, "Status: 503 Service Unavailable\r\n", "refused_shrunk"},
    };
    const std::string zip = m_dir / "reply.zip";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string changing = m_dir.Write("share/a.jpg", std::string(kSmall, 'A'));
        const FileChanger other(changing, kSmall, kLarge);
        int refused = 0;
        int whole = 0;
        for (int round = 0; round < 300 && !HasFailure(); ++round) {
            const std::string reply = Reply(0, c.maxBytes);
            if (reply.rfind(c.refusal, 0) == 0) {
                ++refused;
                continue;
            }
            const size_t body = reply.find("\r\n\r\n");
            ASSERT_EQ(reply.rfind("Content-Type: application/zip\r\n", 0), 0u) << reply.substr(0, 80);
            std::ofstream(zip, std::ios::binary | std::ios::trunc) << reply.substr(body + 4);
            std::string listing;
            const std::string unzip = ZT_UNZIP;
            ASSERT_TRUE(test_support::CommandOutput(unzip + " -tq " + zip + " 2>&1", listing)) << listing;
            ASSERT_TRUE(test_support::CommandOutput(unzip + " -Z1 " + zip, listing));
            EXPECT_NE(listing.find("b.png\n"), std::string::npos) << listing;
            EXPECT_NE(listing.find("sub/c.mp4\n"), std::string::npos) << listing;
            ++whole;
        }
        RecordProperty(c.property, refused);
        EXPECT_GT(refused + whole, 0);
    }
}

// Links that multiply the ways down (three to the folder below, on each of
// twenty levels) would have the archive walk 4^20 folders: it is refused.
TEST_F(FolderArchive, AFolderReachedByTooManyWaysIs413) {
    std::string folder = "share/many";
    for (int level = 0; level <= 20; ++level, folder += "/n") {
        m_dir.MakeDir(folder);
        for (const char* way : {"a", "b", "c"}) {
            ASSERT_EQ(symlink("n", (m_dir / folder + "/" + way).c_str()), 0);
        }
    }
    const std::string reply = Reply(0, 0);
    EXPECT_EQ(reply.rfind("Status: 413 Content Too Large\r\n", 0), 0u) << reply.substr(0, 80);
}

TEST_F(FolderArchive, AFolderThatCannotBeOpenedWritesNothing) {
    cfg::Config config = cfg::DefaultConfig();
    config.folders = {{"share", m_dir / "share", {}}};
    cfg::InstallConfig(config);
    StdoutCapture capture;
    EXPECT_FALSE(OutputFolderArchive("/share/missing", "", "x.zip"));
    EXPECT_FALSE(OutputFolderArchive("/share/a.jpg", "", "x.zip"));
    EXPECT_FALSE(OutputFolderArchive("/elsewhere", "", "x.zip"));
    EXPECT_EQ(capture.Finish(), "");
}

}  // namespace
