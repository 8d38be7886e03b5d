// WfmLibGetPrivilege and resolution for a user, with real system users and
// files that only some of them may read.
#include <gtest/gtest.h>
#include <grp.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>

#include "host/webfm.h"
#include "platform/config/config.h"
#include "platform/webfm/privilege.h"
#include "platform/webfm/resolved_descriptors.h"
#include "platform/webfm/wfm_error.h"
#include "test_support.h"

namespace {

using test_support::CheckInChild;
using test_support::ScratchDir;
using test_support::SystemUser;

struct PrivilegeCase {
    const char* who;  // "alice", "bob", "nobody" or a name that does not exist
    const char* path;
    int result;
    uint32_t rights;
    uint32_t deny;
};

class Privilege : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test_support::RunningAsRoot()) {
            return;
        }
        s_alice = std::make_unique<SystemUser>("a");
        s_bob = std::make_unique<SystemUser>("b");
    }
    static void TearDownTestSuite() {
        s_alice.reset();
        s_bob.reset();
    }
    void SetUp() override {
        if (!test_support::RunningAsRoot()) {
            GTEST_SKIP() << "privilege checks as other users need root: run the tests as root";
        }
        std::string share = m_root.MakeDir("share");
        m_root.Write("share/open.jpg", "open", 0644);
        OwnedBy(m_root.Write("share/alice_only.jpg", "a", 0600), *s_alice);
        OwnedBy(m_root.Write("share/bob_only.jpg", "b", 0600), *s_bob);
        m_root.MakeDir("share/locked", 0700);
        m_root.Write("share/locked/inside.jpg", "in", 0644);
        m_root.MakeDir("share/album");
        m_root.MakeDir("outside");
        // As the listing shows them: a link to a folder beneath is a folder
        // that opens; a link to a file, or to a folder elsewhere, is not.
        for (auto [target, at] : {std::pair{"album", "share/albumlink"}, {"locked", "share/lockedlink"},
                                  {"open.jpg", "share/openlink.jpg"}, {"../outside", "share/outlink"}}) {
            ASSERT_EQ(symlink(target, (m_root / at).c_str()), 0) << at;
        }
        cfg::Config config = cfg::DefaultConfig();
        config.folders = {{"share",
                           share,
                           {{s_alice->Name(), cfg::Access::ReadOnly}, {s_bob->Name(), cfg::Access::ReadWrite}}}};
        cfg::InstallConfig(config);
    }
    void TearDown() override { wfm::CloseResolvedDescriptors(); }

    static void OwnedBy(const std::string& path, const SystemUser& user) {
        ASSERT_EQ(chown(path.c_str(), user.Uid(), user.Gid()), 0);
    }
    static std::string NameOf(const char* who) {
        std::string w = who;
        return w == "alice" ? s_alice->Name() : w == "bob" ? s_bob->Name() : w;
    }
    // Every failed row, one a line.
    static std::string Check(const std::vector<PrivilegeCase>& cases) {
        std::ostringstream failures;
        for (const PrivilegeCase& c : cases) {
            uint32_t rights = 99, deny = 99;
            int result = WfmLibGetPrivilege(c.path, NameOf(c.who).c_str(), 0, rights, deny);
            if (result != c.result || rights != c.rights || deny != c.deny) {
                failures << c.who << " " << c.path << ": got (" << result << ", " << rights << ", " << deny
                         << ") want (" << c.result << ", " << c.rights << ", " << c.deny << ")\n";
            }
        }
        return failures.str();
    }

    ScratchDir m_root;
    static std::unique_ptr<SystemUser> s_alice, s_bob;
};

std::unique_ptr<SystemUser> Privilege::s_alice, Privilege::s_bob;

const std::vector<PrivilegeCase> kAliceCases = {
    {"alice", "/share/open.jpg", 0, wfm::kRightRead, wfm::kDenyWrite},
    {"alice", "/share/alice_only.jpg", 0, wfm::kRightRead, wfm::kDenyWrite},
    {"alice", "/share/bob_only.jpg", 0, wfm::kRightRead, wfm::kDenyWrite | wfm::kDenyRead},
    {"alice", "/share/locked/inside.jpg", 0, wfm::kRightRead, wfm::kDenyWrite | wfm::kDenyRead},
    {"alice", "/share/missing.jpg", 0, wfm::kRightRead, wfm::kDenyWrite | wfm::kDenyRead},
    {"alice", "/share", 0, wfm::kRightRead, wfm::kDenyWrite},
    {"alice", "/share/albumlink", 0, wfm::kRightRead, wfm::kDenyWrite},
    {"alice", "/share/lockedlink", 0, wfm::kRightRead, wfm::kDenyWrite | wfm::kDenyRead},
    {"alice", "/share/openlink.jpg", 0, wfm::kRightRead, wfm::kDenyWrite | wfm::kDenyRead},
    {"alice", "/share/outlink", 0, wfm::kRightRead, wfm::kDenyWrite | wfm::kDenyRead},
    {"alice", "/nosuch/open.jpg", -1, 0, 0},
    {"alice", "open.jpg", -1, 0, 0},
};

TEST_F(Privilege, FolderGrantAndTheUsersOwnReadability) {
    std::vector<PrivilegeCase> cases = kAliceCases;
    cases.insert(cases.end(), {
                                  {"bob", "/share/bob_only.jpg", 0, wfm::kRightRead | wfm::kRightWrite, 0},
                                  {"bob", "/share/alice_only.jpg", 0, wfm::kRightRead | wfm::kRightWrite,
                                   wfm::kDenyRead},
                                  {"nobody", "/share/open.jpg", 0, 0,
                                   wfm::kDenyRead | wfm::kDenyWrite | wfm::kDenyView},
                                  {"no-such-user-zz", "/share/open.jpg", -1, 0, 0},
                              });
    EXPECT_EQ(Check(cases), "");

    // Judging for others changed nothing of this process.
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    EXPECT_EQ(r + e + s, 0u);
    EXPECT_EQ(geteuid(), 0u);
    gid_t groups[64];
    int count = getgroups(64, groups);
    EXPECT_TRUE(count == 0 || std::find(groups, groups + count, s_alice->Gid()) == groups + count);
}

TEST_F(Privilege, SameAnswersOnceTheProcessIsTheUser) {
    std::string name = s_alice->Name();
    std::string report = CheckInChild([&] {
        std::ostringstream failures;
        CHILD_EXPECT(WfmLibUGIDSet(0, name.c_str()) == 0);
        return failures.str() + Check(kAliceCases);
    });
    EXPECT_EQ(report, "");
}

TEST_F(Privilege, ResolutionForAUserRefusesWhatOnlyAnotherMayRead) {
    std::string alice = s_alice->Name();
    auto resolve = [](const char* path, const std::string& user) {
        std::string real, dir, share, resolved;
        return WfmFullPathGet(path, real, dir, share, resolved, user, "UTF-8");
    };
    EXPECT_EQ(resolve("/share/open.jpg", alice), 1);
    EXPECT_EQ(resolve("/share/bob_only.jpg", alice), 0);
    EXPECT_EQ(WfmLibGetErr(), wfm::kErrPermissionDenied);
    EXPECT_EQ(resolve("/share/bob_only.jpg", ""), 1);  // root itself may
    EXPECT_EQ(resolve("/share/open.jpg", "no-such-user-zz"), 0);
    EXPECT_EQ(WfmLibGetErr(), wfm::kErrNoSuchUser);

    std::string report = CheckInChild([&] {
        std::ostringstream failures;
        CHILD_EXPECT(WfmLibUGIDSet(0, alice.c_str()) == 0);
        CHILD_EXPECT(resolve("/share/alice_only.jpg", alice) == 1);
        CHILD_EXPECT(resolve("/share/bob_only.jpg", alice) == 0);
        CHILD_EXPECT(resolve("/share/locked/inside.jpg", alice) == 0);
        CHILD_EXPECT(WfmLibGetErr() == wfm::kErrPermissionDenied);
        return failures.str();
    });
    EXPECT_EQ(report, "");
}

}  // namespace
