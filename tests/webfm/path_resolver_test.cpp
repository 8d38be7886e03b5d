#include "platform/webfm/path_resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <string>

#include "host/webfm.h"
#include "platform/config/config.h"
#include "platform/webfm/descriptor_path.h"
#include "platform/webfm/request_scope.h"
#include "platform/webfm/resolved_descriptors.h"
#include "platform/webfm/wfm_error.h"
#include "test_support.h"

namespace {

using test_support::ScratchDir;

struct Outputs {
    int result = -1;
    std::string realPath, shareDir, sharePath, resolvedPath;
};

Outputs FullPathGet(const std::string& path, const std::string& user = "") {
    Outputs out;
    out.result = WfmFullPathGet(path.c_str(), out.realPath, out.shareDir, out.sharePath, out.resolvedPath, user,
                                "UTF-8");
    return out;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    for (off_t offset = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof(buffer), offset);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
}

// A shared folder "share" with a sibling folder and a file outside both.
class PathResolver : public ::testing::Test {
protected:
    void SetUp() override {
        m_share = m_root.MakeDir("share");
        m_root.MakeDir("sibling");
        m_root.Write("sibling/x.jpg", "sibling");
        m_root.Write("outside.jpg", "outside");
        m_root.Write("share/a.jpg", "A");
        m_root.MakeDir("share/sub");
        m_root.MakeDir("share/sub/deep");
        m_root.Write("share/sub/b.jpg", "B");
        m_root.MakeDir("share/dir.jpg");
        m_root.Write("share/big.jpg", std::string(100, 'x'));
        Link("a.jpg", "share/link_inside.jpg");
        Link("sub", "share/dirlink");
        Link("sub/deep", "share/updir");
        Link("../outside.jpg", "share/out.jpg");
        Link(m_root / "outside.jpg", "share/abs.jpg");
        Link("../sibling", "share/sib");
        Link("loop2", "share/loop1");
        Link("loop1", "share/loop2");
        mkfifo((m_root / "share/fifo.jpg").c_str(), 0644);
        MakeSocket(m_root / "share/socket.jpg");

        cfg::Config config = cfg::DefaultConfig();
        config.limits.maxFileBytes = 50;
        config.folders = {{"share", m_share, {}}, {"sibling", m_root / "sibling", {}}};
        cfg::InstallConfig(config);
    }
    void TearDown() override {
        wfm::EndRequest();
        if (m_socket >= 0) {
            close(m_socket);
        }
    }

    void Link(const std::string& target, const std::string& at) {
        ASSERT_EQ(symlink(target.c_str(), (m_root / at).c_str()), 0) << at;
    }
    void MakeSocket(const std::string& path) {
        m_socket = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ASSERT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }

    ScratchDir m_root;
    std::string m_share;
    int m_socket = -1;
};

TEST_F(PathResolver, ResolvesInsideAndRefusesEveryWayOut) {
    struct Case {
        std::string path;
        int code;
        const char* file;  // what a resolved path must be, below the scratch root
    };
    const Case cases[] = {
        {"/share/a.jpg", wfm::kOk, "share/a.jpg"},
        {"/share/sub/b.jpg", wfm::kOk, "share/sub/b.jpg"},
        {"/share//sub/./b.jpg", wfm::kOk, "share/sub/b.jpg"},
        {"/share/dirlink/b.jpg", wfm::kOk, "share/sub/b.jpg"},
        // ".." applies to where the link led, not to the text before it.
        {"/share/updir/../b.jpg", wfm::kOk, "share/sub/b.jpg"},
        {"/share/sub/../a.jpg", wfm::kOk, "share/a.jpg"},
        {"/share/link_inside.jpg", wfm::kErrOutsideFolder, nullptr},
        {"/share/out.jpg", wfm::kErrOutsideFolder, nullptr},
        {"/share/abs.jpg", wfm::kErrOutsideFolder, nullptr},
        {"/share/sib/x.jpg", wfm::kErrOutsideFolder, nullptr},
        {"/share/loop1/x.jpg", wfm::kErrOutsideFolder, nullptr},
        {"/share/../outside.jpg", wfm::kErrOutsideFolder, nullptr},
        {"/share/updir/../../../outside.jpg", wfm::kErrOutsideFolder, nullptr},
        {"/share/dir.jpg", wfm::kErrNotRegularFile, nullptr},
        {"/share", wfm::kErrNotRegularFile, nullptr},
        {"/share/", wfm::kErrNotRegularFile, nullptr},
        {"/share/fifo.jpg", wfm::kErrNotRegularFile, nullptr},
        {"/share/socket.jpg", wfm::kErrNotRegularFile, nullptr},
        {"/share/big.jpg", wfm::kErrFileTooLarge, nullptr},
        {"/share/missing.jpg", wfm::kErrNotFound, nullptr},
        {"/share/a.jpg/", wfm::kErrNotFound, nullptr},
        {"/nosuch/a.jpg", wfm::kErrNoSuchFolder, nullptr},
        {"//share/a.jpg", wfm::kErrNoSuchFolder, nullptr},
        {"share/a.jpg", wfm::kErrInvalidArgument, nullptr},
        {"", wfm::kErrInvalidArgument, nullptr},
        {"/share/\xff.jpg", wfm::kErrInvalidName, nullptr},
        {"/share/\xc0\xaf..\xc0\xaf" "outside.jpg", wfm::kErrInvalidName, nullptr},
        {"/share/\xed\xa0\x80.jpg", wfm::kErrInvalidName, nullptr},
        {std::string("/share/a.jpg\0/../../outside.jpg", 31), wfm::kErrInvalidName, nullptr},
    };
    // A FIFO that blocked the open would hang here; the alarm ends the test.
    alarm(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        wfm::Resolution resolution;
        EXPECT_EQ(wfm::ResolveRequestPath(c.path, "", wfm::Want::RegularFile, resolution), c.code);
        if (c.path.find('\0') != std::string::npos) {
            continue;
        }
        Outputs out = FullPathGet(c.path);
        EXPECT_EQ(out.result, c.code == wfm::kOk ? 1 : 0);
        EXPECT_EQ(WfmLibGetErr(), c.code);
        if (c.file == nullptr) {
            EXPECT_EQ(out.realPath, "");
            continue;
        }
        std::optional<int> fd = wfm::ParseDescriptorPath(out.realPath);
        ASSERT_TRUE(fd.has_value()) << out.realPath;
        struct stat opened {}, expected {};
        ASSERT_EQ(fstat(*fd, &opened), 0);
        ASSERT_EQ(stat((m_root / c.file).c_str(), &expected), 0);
        EXPECT_EQ(opened.st_ino, expected.st_ino);
        EXPECT_EQ(out.shareDir, m_share);
        EXPECT_EQ(out.sharePath, "/share");
        EXPECT_EQ(out.resolvedPath, m_root / c.file);
    }
    alarm(0);
}

// A link shares its own path: a symbolic link below it that leads back up
// into the rest of the shared folder leads nowhere, though the folder
// itself would allow it; and its path is reached through no symbolic link,
// which anyone who can write the folder could put in place of a name on it.
TEST_F(PathResolver, ARequestRootBoundsEveryResolutionToTheLinksPath) {
    m_root.Write("share/sub/deep/c.jpg", "C");
    Link("..", "share/sub/up");
    Link("deep", "share/sub/inner");
    struct Case {
        const char* root;
        std::string path;
        int code;
    };
    const Case cases[] = {
        {"/share/sub", "/share/sub/b.jpg", wfm::kOk},
        {"/share/sub", "/share/sub//./b.jpg", wfm::kOk},
        {"/share/sub", "/share/sub/inner/c.jpg", wfm::kOk},
        {"/share/sub", "/share/sub/deep/../b.jpg", wfm::kOk},
        {"/share/sub", "/share/sub/up/a.jpg", wfm::kErrOutsideFolder},
        {"/share/sub", "/share/sub/up/sub/b.jpg", wfm::kErrOutsideFolder},
        {"/share/sub", "/share/sub/../a.jpg", wfm::kErrOutsideFolder},
        {"/share/sub", "/share/a.jpg", wfm::kErrOutsideFolder},
        {"/share/sub", "/share/subway.jpg", wfm::kErrOutsideFolder},
        {"/share/sub", "/sibling/x.jpg", wfm::kErrOutsideFolder},
        {"/share/sub", "/share/sub", wfm::kErrNotRegularFile},
        {"/share/a.jpg", "/share/a.jpg", wfm::kOk},
        {"/share/a.jpg", "/share/sub/b.jpg", wfm::kErrOutsideFolder},
        {"/share/a.jpg", "/share/a.jpg/x.jpg", wfm::kErrNotFound},
        {"/share", "/share/sub/up/a.jpg", wfm::kOk},
        {"/share/dirlink", "/share/dirlink/b.jpg", wfm::kErrOutsideFolder},
        {"/share/dirlink/deep", "/share/dirlink/deep/c.jpg", wfm::kErrOutsideFolder},
        {"/share/dirlink/b.jpg", "/share/dirlink/b.jpg", wfm::kErrOutsideFolder},
        {"/share/updir", "/share/updir/c.jpg", wfm::kErrOutsideFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        wfm::SetRequestRoot(c.root);
        EXPECT_EQ(FullPathGet(c.path).result, c.code == wfm::kOk ? 1 : 0);
        EXPECT_EQ(WfmLibGetErr(), c.code);
        wfm::EndRequest();
        EXPECT_EQ(wfm::RequestRoot(), std::nullopt);
    }
    // Without a root, the shared folder is the bound.
    EXPECT_EQ(FullPathGet("/share/sub/up/a.jpg").result, 1);
}

TEST_F(PathResolver, AnswerGivenStaysWithTheFileWhenTheNameIsSwappedForALink) {
    m_root.Write("share/swap.jpg", "original");
    Outputs first = FullPathGet("/share/swap.jpg");
    ASSERT_EQ(first.result, 1);

    std::string link = m_root / "share/swap.tmp";
    ASSERT_EQ(symlink((m_root / "outside.jpg").c_str(), link.c_str()), 0);
    ASSERT_EQ(rename(link.c_str(), (m_root / "share/swap.jpg").c_str()), 0);
    EXPECT_EQ(FullPathGet("/share/swap.jpg").result, 0);
    EXPECT_EQ(WfmLibGetErr(), wfm::kErrOutsideFolder);

    // A directory on the way swapped for a link to elsewhere is refused too.
    ASSERT_EQ(rename((m_root / "share/sub").c_str(), (m_root / "share/sub.old").c_str()), 0);
    Link("../sibling", "share/sub");
    EXPECT_EQ(FullPathGet("/share/sub/x.jpg").result, 0);
    EXPECT_EQ(WfmLibGetErr(), wfm::kErrOutsideFolder);

    int fd = *wfm::ParseDescriptorPath(first.realPath);
    EXPECT_EQ(ReadAll(fd), "original");
    wfm::CloseResolvedDescriptors();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(PathResolver, RefusesOtherCharsetsAndNullPath) {
    Outputs out;
    EXPECT_EQ(WfmFullPathGet("/share/a.jpg", out.realPath, out.shareDir, out.sharePath, out.resolvedPath, "",
                             "ISO-8859-1"),
              0);
    EXPECT_EQ(WfmLibGetErr(), wfm::kErrInvalidArgument);
    EXPECT_EQ(WfmFullPathGet(nullptr, out.realPath, out.shareDir, out.sharePath, out.resolvedPath, "", "UTF-8"), 0);
    EXPECT_EQ(WfmFullPathGet("/share/a.jpg", out.realPath, out.shareDir, out.sharePath, out.resolvedPath, "",
                             "utf-8"),
              1);
}

}  // namespace
