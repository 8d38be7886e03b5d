// The whole-transfer loops, the directory owner and the process limits,
// against real descriptors and a real child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/common/dir_stream.h"
#include "platform/common/full_io.h"
#include "platform/common/process_limits.h"
#include "platform/common/unique_fd.h"

namespace {

struct Pipe {
    Pipe() {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read = common::UniqueFd(ends[0]);
        write = common::UniqueFd(ends[1]);
    }
    common::UniqueFd read, write;
};

// A pipe holds far less than a megabyte: the writer is cut short many
// times and the reader gets the bytes in many pieces.
TEST(FullIo, WholeTransfersThroughShortWritesAndReads) {
    Pipe pipe;
    std::string sent(1 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>(i * 131 % 251);
    }
    bool written = false;
    std::thread writer([&] {
        written = common::WriteAll(pipe.write.Get(), sent);
        pipe.write.Reset();
    });
    std::string got(sent.size() + 10, '\0');
    ssize_t count = common::ReadFull(pipe.read.Get(), got.data(), got.size());
    writer.join();
    EXPECT_TRUE(written);
    ASSERT_EQ(count, static_cast<ssize_t>(sent.size()));  // short only at the end
    got.resize(static_cast<size_t>(count));
    EXPECT_EQ(got, sent);
}

TEST(FullIo, ErrorsAndEndOfFileAreTold) {
    Pipe pipe;
    pipe.read.Reset();
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(common::WriteAll(pipe.write.Get(), "lost"));
    EXPECT_EQ(errno, EPIPE);

    char path[] = "/tmp/full-io-XXXXXX";
    common::UniqueFd file(mkstemp(path));
    ASSERT_TRUE(file.Valid());
    unlink(path);
    ASSERT_TRUE(common::WriteAll(file.Get(), "0123456789"));
    char buffer[8] = {};
    // At an offset, without moving the descriptor's own.
    EXPECT_EQ(common::ReadFull(file.Get(), buffer, 4, 3), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(lseek(file.Get(), 0, SEEK_CUR), 10);
    EXPECT_TRUE(common::ReadExactly(file.Get(), buffer, 2, 8));
    EXPECT_FALSE(common::ReadExactly(file.Get(), buffer, 3, 8));  // two bytes left
    EXPECT_EQ(common::ReadFull(file.Get(), buffer, sizeof(buffer), 10), 0);
    EXPECT_EQ(common::ReadFull(-1, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EBADF);
}

std::set<std::string> NamesIn(common::DirStream& dir) {
    std::set<std::string> names;
    while (const dirent* entry = dir.Next()) {
        names.insert(entry->d_name);
    }
    return names;
}

TEST(DirStream, ReadsFromTheStartOnADescriptorOfItsOwnClosedOnExec) {
    char path[] = "/tmp/dir-stream-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    const std::string root = path;
    for (const char* name : {"a", "b", "c"}) {
        common::UniqueFd(open((root + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    const std::set<std::string> all = {".", "..", "a", "b", "c"};
    common::UniqueFd folder(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.Valid());
    {
        common::DirStream first = common::DirStream::Of(folder.Get());
        ASSERT_TRUE(first.Valid());
        EXPECT_NE(first.Fd(), folder.Get());
        EXPECT_NE(fcntl(first.Fd(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(NamesIn(first), all);
    }
    // The folder's descriptor outlives the stream, and a second stream over
    // it starts again at the first entry although the first read them all.
    EXPECT_EQ(fcntl(folder.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    common::DirStream second = common::DirStream::Of(folder.Get());
    EXPECT_EQ(NamesIn(second), all);

    common::UniqueFd file(open((root + "/a").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(common::DirStream::Of(file.Get()).Valid());
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(common::DirStream::Of(-1).Valid());
    common::DirStream taken = common::DirStream::Taking(std::move(folder));
    EXPECT_EQ(NamesIn(taken), all);
    for (const char* name : {"a", "b", "c"}) {
        unlink((root + "/" + name).c_str());
    }
    rmdir(path);
}

// In a child, since the limits hold for the rest of the process: every
// limit asked for is set, and a write past the file size fails with EFBIG
// instead of killing the process.
TEST(ProcessLimits, EveryLimitIsSetAndAFileTooLargeFailsAWrite) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        common::ProcessLimits limits;
        limits.cpuSeconds = 30;
        limits.cpuHardSeconds = 60;
        limits.maxFileBytes = 4096;
        limits.addressSpaceBytes = 64LL << 30;
        if (!common::LimitProcess(limits, error)) {
            _exit(10);
        }
        rlimit core{}, cpu{}, size{};
        getrlimit(RLIMIT_CORE, &core);
        getrlimit(RLIMIT_CPU, &cpu);
        getrlimit(RLIMIT_FSIZE, &size);
        if (core.rlim_max != 0 || cpu.rlim_cur != 30 || cpu.rlim_max != 60 || size.rlim_cur != 4096) {
            _exit(11);
        }
#if !defined(ZEDA_SANITIZED)
        rlimit space{};
        getrlimit(RLIMIT_AS, &space);
        if (space.rlim_cur != static_cast<rlim_t>(64LL << 30)) {
            _exit(12);
        }
#endif
        char path[] = "/tmp/process-limits-XXXXXX";
        common::UniqueFd file(mkstemp(path));
        unlink(path);
        bool refused = !common::WriteAll(file.Get(), std::string(8192, 'x')) && errno == EFBIG;
        _exit(refused ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
