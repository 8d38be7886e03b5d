/*
 * Checks how a request through a sharing link is admitted, and which paths count as lying inside
 * the linked folder. Run is expected to find the link's id, have the sharing service judge it,
 * take over the owner and path, switch to that owner, process, and report once; a failure before
 * processing is reported as 407. The tests script the link and the answers in a fake host and
 * compare the calls it recorded. The id may also come from an environment variable, which belongs
 * to the whole process and is therefore cleared around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/fakes/fake_host.h"
#include "tests/support/log_lines.h"
#include "webapi/webfm_folder_webapi.h"

namespace {

using fake::Call;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

// CGI hands a request header over as an environment variable with the prefix HTTP_, so the tests
// set the header with setenv.
constexpr char kSharingHeader[] = "HTTP_X_ZEDA_SHARING";

class TestSharingHandler : public Velmora::FolderSharingWebAPI {
public:
    TestSharingHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response)
        : FolderSharingWebAPI(request, response) {}
    ~TestSharingHandler() = default;

    void Process() override {
        // Owner and path are recorded as they stand when Process begins, which proves that they
        // were filled in before it and not merely by the end of Run.
        fake::Record("Process", {m_owner, m_linkPath});
        if (m_throws) {
            throw std::runtime_error("host failed");
        }
    }

    // The base class's fields are out of a test's reach, so these let it see what a refused or
    // failed request left behind.
    const std::string& Owner() const { return m_owner; }
    const std::string& LinkPath() const { return m_linkPath; }

    bool m_throws = false;
};

class FolderSharingWebAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come first, since it would also wipe the link scripted below.
        fake::Reset();
        unsetenv(kSharingHeader);
        fake::Script().link.SetOwner("bob");
        fake::Script().link.SetFilePath("/photos/trip");
    }
    // A variable set by a test outlives its fixture and would override the parameter in whichever
    // test runs next.
    void TearDown() override { unsetenv(kSharingHeader); }

    std::unique_ptr<ZEDA::APIRequest> m_request = fake::MakeRequest();
    std::unique_ptr<ZEDA::APIResponse> m_response = fake::MakeResponse();
};

TEST_F(FolderSharingWebAPITest, AdmittedRequestActsAsTheOwnerThenProcessesAndReportsOnce) {
    m_request->GetImpl().params["_sharing_id"] = "link-1";
    {
        TestSharingHandler handler(m_request.get(), m_response.get());
        handler.Run();
    }
    // The complete log in order. The service must accept the link before the switch, and the
    // switch is made to the link's owner "bob"; the login user is not asked for at all.
    EXPECT_THAT(fake::Calls(),
                ElementsAre(Call{"WfmLibUmask", {}}, Call{"HasParam", {"_sharing_id"}},
                            Call{"GetParam", {"_sharing_id", "null"}}, Call{"GetSharingSID", {}},
                            Call{"CheckAndGetLink", {"link-1", "sid-1"}}, Call{"WfmLibUGIDSet", {"0", "bob"}},
                            Call{"Process", {"bob", "/photos/trip"}}, Call{"SetError", {"0", "null"}},
                            Call{"WfmLibRestoreUmask", {"18"}}));
    EXPECT_THAT(fake::SyslogLines(), IsEmpty());
}

struct SharingIdCase {
    const char* name;
    // An optional keeps a header that is missing apart from one that is set but empty, a
    // difference that decides where the id comes from.
    std::optional<std::string> header;
    std::optional<std::string> param;
    std::string expectedId;
    bool paramLookedAt;
};

// The header wins whenever it is set, even empty; with neither, the empty id
// still goes to the sharing service, which alone decides.
TEST_F(FolderSharingWebAPITest, SharingIdComesFromTheHeaderBeforeTheParameter) {
    const SharingIdCase cases[] = {
        {"header and parameter", "abc", "xyz", "abc", false},
        {"empty header and parameter", "", "xyz", "", false},
        {"parameter only", std::nullopt, "xyz", "xyz", true},
        {"neither", std::nullopt, std::nullopt, "", true},
    };
    for (const SharingIdCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        // The reset covers the fake host, not the environment, so the header of the case before
        // has to be removed here.
        unsetenv(kSharingHeader);
        if (c.header) {
            setenv(kSharingHeader, c.header->c_str(), 1);
        }
        auto request = fake::MakeRequest();
        if (c.param) {
            request->GetImpl().params["_sharing_id"] = *c.param;
        }
        TestSharingHandler handler(request.get(), m_response.get());
        EXPECT_TRUE(handler.CheckLinkPermission());

        // A set header keeps the parameter from being looked at. Without one, HasParam is asked
        // once and GetParam follows only if the parameter exists, so "neither" gives one call and
        // none.
        EXPECT_EQ(fake::CallsTo("HasParam").size(), c.paramLookedAt ? 1u : 0u);
        EXPECT_EQ(fake::CallsTo("GetParam").size(), c.paramLookedAt && c.param ? 1u : 0u);
        const std::vector<std::string> names = fake::CallNames();
        // The size is unsigned, so with fewer than three names the subtraction below would wrap
        // round to a huge index.
        ASSERT_GE(names.size(), 3u);
        // On success the last three calls are GetSharingSID, CheckAndGetLink and WfmLibUGIDSet,
        // whatever lookups came before them.
        EXPECT_EQ(names[names.size() - 3], "GetSharingSID");
        EXPECT_THAT(fake::CallsTo("CheckAndGetLink"), ElementsAre(Call{"CheckAndGetLink", {c.expectedId, "sid-1"}}));
    }
}

TEST_F(FolderSharingWebAPITest, RefusedLinkReports407WithoutSwitchingOrProcessing) {
    fake::Script().linkAccepted = false;
    TestSharingHandler handler(m_request.get(), m_response.get());
    handler.Run();

    EXPECT_THAT(fake::CallsTo("WfmLibUGIDSet"), IsEmpty());
    EXPECT_THAT(fake::CallsTo("Process"), IsEmpty());
    EXPECT_THAT(fake::CallsTo("SetError"), ElementsAre(Call{"SetError", {"407", "null"}}));
    EXPECT_THAT(fake::SyslogLines(), IsEmpty());
    // The fixture scripts "bob" and a path, but nothing of a refused link may reach the handler's
    // fields.
    EXPECT_EQ(handler.Owner(), "");
    EXPECT_EQ(handler.LinkPath(), "");
}

// The library's code stays inside the handler; the host only ever sees 407.
TEST_F(FolderSharingWebAPITest, FailedIdentitySwitchLogsOnceAndReports407) {
    fake::Script().ugidResults = {-1};
    fake::Script().ugidErrno = EPERM;
    fake::Script().lastError = 9;

    // The check is called directly first, because Run replaces its code 9 with 407 and would hide
    // it.
    TestSharingHandler checked(m_request.get(), m_response.get());
    EXPECT_FALSE(checked.CheckLinkPermission());
    EXPECT_EQ(checked.GetError(), 9);

    // Clears the calls and the log line of the first half, so that "once" is counted for Run
    // alone. The script goes too and has to be set again.
    fake::Reset();
    fake::Script().ugidResults = {-1};
    fake::Script().lastError = 9;
    fake::Script().link.SetOwner("bob");
    fake::Script().link.SetFilePath("/photos/trip");
    TestSharingHandler handler(m_request.get(), m_response.get());
    handler.Run();

    EXPECT_THAT(fake::CallsTo("Process"), IsEmpty());
    EXPECT_THAT(fake::CallsTo("SetError"), ElementsAre(Call{"SetError", {"407", "null"}}));
    // The errno of the failed switch, not the one the error lookup left.
    EXPECT_THAT(fake::SyslogLines(),
                ElementsAre(fake::SyslogLine{LOG_ERR, "%s:%d Failed to set UGID, %m",
                                             fake::LoggedAt("webfm_folder_webapi", log_line::kFolderSharingIdentity) +
                                                 " Failed to set UGID, Operation not permitted"}));
    // Unlike after a refusal, owner and path stay filled in: the link was accepted, and they were
    // stored before the switch failed.
    EXPECT_EQ(handler.Owner(), "bob");
    EXPECT_EQ(handler.LinkPath(), "/photos/trip");
}

TEST_F(FolderSharingWebAPITest, ExceptionFromProcessSkipsTheReportAndStillRestoresTheUmask) {
    {
        // The scope ends before the checks, because it is the handler's destructor that restores
        // the umask after the exception has left Run.
        TestSharingHandler handler(m_request.get(), m_response.get());
        handler.m_throws = true;
        EXPECT_THROW(handler.Run(), std::runtime_error);
    }
    EXPECT_THAT(fake::CallsTo("SetError"), IsEmpty());
    EXPECT_THAT(fake::CallsTo("WfmLibRestoreUmask"), ElementsAre(Call{"WfmLibRestoreUmask", {"18"}}));
}

struct SubPathCase {
    // Both paths are std::string, so that a case can hold a NUL byte; the s suffix on those
    // literals keeps the bytes behind it.
    std::string containing;
    std::string tested;
    bool contained;
};

TEST_F(FolderSharingWebAPITest, IsSubPathConfinesByBytes) {
    // Far longer than the 4096 bytes Linux allows for a path, so a check relying on a fixed buffer
    // or on the file system would fail here.
    const std::string longName(100000, 'x');
    // The accepted paths equal the folder or continue it with a slash. "/a/bc" starts with "/a/b"
    // but goes on with "c", so it is outside. By the same rule "/a/b/" does not contain "/a/b/x",
    // since the byte after the prefix is "x", and "/" contains "//a" but not "/a".
    const SubPathCase cases[] = {
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/b/photo.jpg", true},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a", false},
        {"/a/b", "/A/b/x", false},
        {"/a/b", "/a/b/../x", false},
        {"/a/b", "/a/b/..x", true},
        {"/a/b/", "/a/b/x", false},
        {"/a/b/", "/a/b/", true},
        {"", "/x/y", true},
        {"", "", true},
        {"", "x", false},
        {"/", "/", true},
        {"/", "/a", false},
        {"/", "//a", true},
        // Textual only: "." and "//" are not resolved.
        {"/a/b", "/a/b/./x", true},
        {"/a/b", "/a/b//x", true},
        {"/a/b", "/a/./b/x", false},
        // ".." as a whole component anywhere, the last one included.
        {"/a/b", "/a/b/..", false},
        {"/a/b", "/a/b/../", false},
        {"/a/b", "/a/b/x/..", false},
        {"", "..", false},
        {"/a/b", "/a/b/...", true},
        // A NUL byte ends the C text that resolution sees: "/a/b/.." here.
        {"/a/b", "/a/b/..\0x"s, false},
        {"/a/b", "/a/b/x.jpg\0"s, false},
        {"/a/b", "/a/b\0/x"s, false},
        // Length is no limit, and a long sibling stays outside.
        {"/a/b", "/a/b/" + longName, true},
        {"/a/b", "/a/b/" + longName + "/..", false},
        {"/" + longName, "/" + longName + "y/z", false},
        {"/" + longName, "/" + longName + "/z", true},
    };
    TestSharingHandler handler(m_request.get(), m_response.get());
    for (const SubPathCase& c : cases) {
        // The message cuts both paths to 40 bytes, or a failing long case would print 100000 of
        // them.
        EXPECT_EQ(handler.IsSubPath(c.containing, c.tested), c.contained)
            << "containing \"" << c.containing.substr(0, 40) << "\" tested \"" << c.tested.substr(0, 40) << "\"";
    }
}

}  // namespace
