// WfmListFolder for a real system user: the folder is opened, and its
// entries judged, with that user's credentials.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/webfm.h"
#include "host/webfm_list.h"
#include "platform/config/config.h"
#include "platform/webfm/wfm_error.h"
#include "test_support.h"

namespace {

using test_support::ScratchDir;
using test_support::SystemUser;

std::vector<std::string> Names(const std::vector<WfmFolderEntry>& entries) {
    std::vector<std::string> names;
    for (const WfmFolderEntry& entry : entries) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FolderListingAsUser, LeavesOutWhatTheUserCannotOpen) {
    if (!test_support::RunningAsRoot()) {
        GTEST_SKIP() << "listing as another user needs root: run the tests as root";
    }
    SystemUser owner("l");
    ScratchDir root;
    const std::string share = root.MakeDir("share");
    root.Write("share/open.jpg", "o", 0644);
    root.Write("share/root_only.jpg", "r", 0600);
    ASSERT_EQ(chown(root.Write("share/own.jpg", "w", 0600).c_str(), owner.Uid(), owner.Gid()), 0);
    root.MakeDir("share/locked", 0700);
    root.Write("share/locked/inside.jpg", "i");
    root.MakeDir("share/open");
    ASSERT_EQ(symlink("locked", (root / "share/locked_link").c_str()), 0);
    ASSERT_EQ(symlink("open", (root / "share/open_link").c_str()), 0);
    cfg::Config config = cfg::DefaultConfig();
    config.folders = {{"share", share, {{owner.Name(), cfg::Access::ReadOnly}}}};
    cfg::InstallConfig(config);

    std::vector<WfmFolderEntry> entries;
    std::string shareDir;
    ASSERT_EQ(WfmListFolder("/share", entries, shareDir, owner.Name(), "UTF-8"), 1) << WfmLibGetErr();
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"open", "open.jpg", "open_link", "own.jpg"}));

    EXPECT_EQ(WfmListFolder("/share/locked", entries, shareDir, owner.Name(), "UTF-8"), 0);
    EXPECT_EQ(WfmLibGetErr(), wfm::kErrPermissionDenied);
    EXPECT_EQ(WfmListFolder("/share", entries, shareDir, "no-such-user-here", "UTF-8"), 0);
    EXPECT_EQ(WfmLibGetErr(), wfm::kErrNoSuchUser);

    // The process's own credentials when no user is named.
    ASSERT_EQ(WfmListFolder("/share/locked", entries, shareDir, "", "UTF-8"), 1);
    EXPECT_EQ(Names(entries), std::vector<std::string>{"inside.jpg"});
}

}  // namespace
