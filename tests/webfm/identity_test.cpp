// WfmLibUGIDSet as real system users. The switch cannot be undone, so each
// one happens in a forked child that reports what it saw.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>

#include "host/webfm.h"
#include "platform/config/config.h"
#include "platform/webfm/user_identity.h"
#include "platform/webfm/wfm_error.h"
#include "test_support.h"

namespace {

using test_support::CheckInChild;
using test_support::SystemUser;

class Identity : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test_support::RunningAsRoot()) {
            return;
        }
        s_alice = std::make_unique<SystemUser>("a");
        s_bob = std::make_unique<SystemUser>("b");
        s_rootGroup = std::make_unique<SystemUser>("g", true);
    }
    static void TearDownTestSuite() {
        s_alice.reset();
        s_bob.reset();
        s_rootGroup.reset();
    }
    void SetUp() override {
        if (!test_support::RunningAsRoot()) {
            GTEST_SKIP() << "identity switches need root: run the tests as root";
        }
        cfg::InstallConfig(cfg::DefaultConfig());
    }

    static std::unique_ptr<SystemUser> s_alice, s_bob, s_rootGroup;
};

std::unique_ptr<SystemUser> Identity::s_alice, Identity::s_bob, Identity::s_rootGroup;

// A process that keeps the users it found answers from its records, as it
// was when it looked them up; one that does not asks the database each time.
TEST_F(Identity, AProcessThatKeepsFoundUsersNoLongerAsksTheDatabase) {
    auto ghost = std::make_unique<SystemUser>("k");
    const std::string name = ghost->Name();
    const uid_t uid = ghost->Uid();
    std::string report = CheckInChild([&] {
        std::ostringstream failures;
        int err = 0;
        wfm::KeepFoundUsers();
        CHILD_EXPECT(wfm::LookupUser(name, err).has_value());
        CHILD_EXPECT(!wfm::LookupUser(name + "nope", err).has_value() && err == ENOENT);
        CHILD_EXPECT(test_support::RunProgram({"userdel", name}) == 0);
        std::optional<wfm::UserRecord> kept = wfm::LookupUser(name, err);
        CHILD_EXPECT(kept.has_value() && kept->uid == uid && err == 0);
        CHILD_EXPECT(wfm::LookupUser(uid, err).has_value());
        return failures.str();
    });
    EXPECT_EQ(report, "");
    int err = 0;
    EXPECT_FALSE(wfm::LookupUser(name, err).has_value()) << "this process asks the database";
    EXPECT_EQ(err, ENOENT);
}

TEST_F(Identity, RootSwitchesForGoodToTheUser) {
    const SystemUser& alice = *s_alice;
    const SystemUser& bob = *s_bob;
    std::string report = CheckInChild([&] {
        std::ostringstream failures;
        CHILD_EXPECT(WfmLibUGIDSet(0, alice.Name().c_str()) == 0);
        uid_t r, e, s;
        gid_t rg, eg, sg;
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        CHILD_EXPECT(r == alice.Uid() && e == alice.Uid() && s == alice.Uid());
        CHILD_EXPECT(rg == alice.Gid() && eg == alice.Gid() && sg == alice.Gid());
        gid_t groups[64];
        int count = getgroups(64, groups);
        CHILD_EXPECT(count == 1 && groups[0] == alice.Gid());
        CHILD_EXPECT(setuid(0) == -1 && setgid(0) == -1 && seteuid(0) == -1);
        CHILD_EXPECT(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1);
        // The module switches again before every thumbnail: same user, success.
        CHILD_EXPECT(WfmLibUGIDSet(0, alice.Name().c_str()) == 0);
        // Another user is out of reach now, and nothing changes.
        CHILD_EXPECT(WfmLibUGIDSet(0, bob.Name().c_str()) == -1);
        CHILD_EXPECT(errno == EPERM);
        CHILD_EXPECT(WfmLibGetErr() == wfm::kErrPermissionDenied);
        CHILD_EXPECT(getuid() == alice.Uid() && getgid() == alice.Gid());
        return failures.str();
    });
    EXPECT_EQ(report, "");
}

TEST_F(Identity, RefusedUsersLeaveTheProcessAsItWas) {
    struct Case {
        const char* name;
        int mode;
        int minUid;
        int code;
        int err;
    };
    const std::string groupRoot = s_rootGroup->Name();
    const std::string alice = s_alice->Name();
    const int aliceUid = static_cast<int>(s_alice->Uid());
    const Case cases[] = {
        {"root", 0, 1000, wfm::kErrUserRefused, EPERM},
        {groupRoot.c_str(), 0, 1, wfm::kErrUserRefused, EPERM},
        {alice.c_str(), 0, aliceUid + 1, wfm::kErrUserRefused, EPERM},
        {"no-such-user-zz", 0, 1000, wfm::kErrNoSuchUser, ENOENT},
        {"", 0, 1000, wfm::kErrInvalidArgument, EINVAL},
        {nullptr, 0, 1000, wfm::kErrInvalidArgument, EINVAL},
        {alice.c_str(), 1, 1000, wfm::kErrInvalidArgument, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        std::string report = CheckInChild([&] {
            std::ostringstream failures;
            cfg::Config config = cfg::DefaultConfig();
            config.minUid = c.minUid;
            cfg::InstallConfig(config);
            gid_t before[64];
            int countBefore = getgroups(64, before);
            CHILD_EXPECT(WfmLibUGIDSet(c.mode, c.name) == -1);
            CHILD_EXPECT(errno == c.err);
            CHILD_EXPECT(WfmLibGetErr() == c.code);
            uid_t r, e, s;
            gid_t rg, eg, sg;
            getresuid(&r, &e, &s);
            getresgid(&rg, &eg, &sg);
            CHILD_EXPECT(r == 0 && e == 0 && s == 0 && rg == 0 && eg == 0 && sg == 0);
            gid_t after[64];
            CHILD_EXPECT(getgroups(64, after) == countBefore &&
                         std::equal(before, before + countBefore, after));
            CHILD_EXPECT(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 0);
            return failures.str();
        });
        EXPECT_EQ(report, "");
    }
}

TEST_F(Identity, AUserProcessMayOnlyBeItself) {
    const SystemUser& alice = *s_alice;
    const SystemUser& bob = *s_bob;
    std::string report = CheckInChild([&] {
        std::ostringstream failures;
        // A process that starts as the user, as a server run by that user does.
        gid_t gid = alice.Gid();
        CHILD_EXPECT(setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0);
        CHILD_EXPECT(setresuid(alice.Uid(), alice.Uid(), alice.Uid()) == 0);
        CHILD_EXPECT(WfmLibUGIDSet(0, alice.Name().c_str()) == 0);
        CHILD_EXPECT(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1);
        CHILD_EXPECT(WfmLibUGIDSet(0, bob.Name().c_str()) == -1 && errno == EPERM);
        return failures.str();
    });
    EXPECT_EQ(report, "");
}

}  // namespace
