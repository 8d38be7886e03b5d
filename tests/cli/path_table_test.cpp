// One table of tricky spellings of a link's folder, run through each place
// that reads a path as text: the link a command creates, the home-folder
// test, and the bound a link's path puts on a request. Each spelling gets
// the same answer from all three: the folder itself, or a refusal.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>

#include "host/webfm.h"
#include "platform/config/config.h"
#include "platform/sharing/link_store.h"
#include "platform/webfm/request_scope.h"
#include "tests/cli/run_command.h"
#include "tests/webfm/test_support.h"

namespace {

using test_support::ScratchDir;
using test_support::SystemUser;

class PathTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test_support::RunningAsRoot()) {
            s_owner = std::make_unique<SystemUser>("p");
        }
    }
    static void TearDownTestSuite() { s_owner.reset(); }
    void SetUp() override {
        if (!test_support::RunningAsRoot()) {
            GTEST_SKIP() << "link owners are real users made for the test: run the tests as root";
        }
        // The owner's folder inside the share carries the owner's name, so
        // that the same spelling is also a home folder under "/photos".
        m_dir.MakeDir("photos");
        m_dir.MakeDir("photos/" + s_owner->Name());
        m_dir.Write("photos/" + s_owner->Name() + "/a.jpg", "a");
        cfg::Config config = cfg::DefaultConfig();
        config.dataDir = m_dir / "data";
        config.homesDir = "/photos";
        config.folders = {{"photos", m_dir / "photos", {{s_owner->Name(), cfg::Access::ReadOnly}}}};
        cfg::InstallConfig(config);
    }
    void TearDown() override {
        wfm::EndRequest();
        cfg::InstallConfig(cfg::DefaultConfig());
    }

    // The path a link created with path stores; nullopt when refused.
    std::optional<std::string> LinkPathCreatedFrom(const std::string& path) {
        clitest::Outcome made = clitest::RunInstalled({"link", "create", "--owner", s_owner->Name(), "--path", path});
        if (made.status != cli::kExitOk) {
            EXPECT_NE(made.err.find("without '.' or '..'"), std::string::npos) << made.err;
            return std::nullopt;
        }
        std::string id = made.out.substr(0, made.out.find('\n'));
        std::string error;
        auto store = sharing::LinkStore::Open(cfg::CurrentConfig().DatabasePath(),
                                              sharing::Database::Mode::ExistingOnly, error);
        ZEDA::LinkInfo link;
        EXPECT_NE(store, nullptr) << error;
        EXPECT_EQ(store->Find(id, link).Code(), sharing::StatusCode::kOk);
        return link.GetFilePath();
    }

    // Whether a request for a file of the owner's folder passes a link
    // whose path is spelled root.
    bool AdmitsTheFolder(const std::string& root) {
        wfm::SetRequestRoot(root);
        std::string realPath, shareDir, sharePath, resolvedPath;
        int found = WfmFullPathGet(("/photos/" + s_owner->Name() + "/a.jpg").c_str(), realPath, shareDir, sharePath,
                                   resolvedPath, "", "UTF-8");
        wfm::EndRequest();
        return found == 1;
    }

    ScratchDir m_dir;
    static std::unique_ptr<SystemUser> s_owner;
};

std::unique_ptr<SystemUser> PathTable::s_owner;

TEST_F(PathTable, EveryReaderOfAPathGivesItTheSameAnswer) {
    struct Case {
        const char* before;  // the spelling: before + owner's name + after
        const char* after;
        bool theFolder;  // false: refused
    };
    const Case cases[] = {
        {"/photos/", "", true},
        {"/photos/", "/", true},
        {"//photos//", "//", true},
        {"///photos/", "", true},
        {"/photos/./", "", false},
        {"/photos/", "/.", false},
        {"/photos/", "/./", false},
        {"/photos/../photos/", "", false},
        {"/photos/", "/../", false},
        {"/photos/", "/a.jpg/..", false},
        {"photos/", "", false},
        {"./photos/", "", false},
    };
    const std::string folder = "/photos/" + s_owner->Name();
    for (const Case& c : cases) {
        const std::string path = c.before + s_owner->Name() + c.after;
        SCOPED_TRACE(path);
        EXPECT_EQ(LinkPathCreatedFrom(path), c.theFolder ? std::optional<std::string>(folder) : std::nullopt);
        EXPECT_EQ(IsDirUserHome(path, s_owner->Name().c_str()), c.theFolder);
        EXPECT_EQ(AdmitsTheFolder(path), c.theFolder);
    }
    // The spelling that names something else is no spelling of the folder.
    EXPECT_FALSE(IsDirUserHome(folder + ".", s_owner->Name().c_str()));
    EXPECT_FALSE(AdmitsTheFolder(folder + "."));
}

}  // namespace
