/*
 * Checks the file request handler by the calls it leaves in a recording fake host. A test scripts
 * the host's answers, builds a handler over the fixture's request and response, sets an outcome or
 * calls Run, and compares the recorded calls, whose arguments are kept as text. Script, calls and
 * syslog lines are shared by the whole process, so they are reset before a test starts. The
 * handler reads the umask on construction and puts it back on destruction, so a test that expects
 * the closing call must end the handler's scope first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>

#include "tests/fakes/fake_host.h"
#include "tests/support/log_lines.h"
#include "webapi/webfm_webapi.h"

namespace {

using fake::Call;
using ::testing::ElementsAre;

class TestHandler : public Velmora::FileWebAPI {
public:
    TestHandler(ZEDA::APIRequest* request, ZEDA::APIResponse* response) : FileWebAPI(request, response) {}
    ~TestHandler() = default;

    void Process() override {
        fake::Record("Process");
        // Calling an empty std::function throws, so a test that sets no work still gets a plain
        // recorded Process.
        if (m_work) {
            m_work(*this);
        }
    }

    std::function<void(TestHandler&)> m_work;
};

class FileWebAPITest : public ::testing::Test {
protected:
    // The members below are built before SetUp runs, so the reset also drops anything recorded
    // while making them.
    void SetUp() override { fake::Reset(); }

    std::unique_ptr<ZEDA::APIRequest> m_request = fake::MakeRequest();
    std::unique_ptr<ZEDA::APIResponse> m_response = fake::MakeResponse();
};

struct OutcomeCase {
    const char* name;
    std::function<void(TestHandler&)> setters;
    int code;
    // JSON text that is parsed and written out again before the comparison, so its spacing need
    // not match the recorded argument.
    const char* data;
};

// The last setter wins, and OutputResponse hands over whatever stands, code 0
// included.
TEST_F(FileWebAPITest, OutputResponseReportsTheLastOutcome) {
    const OutcomeCase cases[] = {
        {"nothing set", [](TestHandler&) {}, 0, "null"},
        {"data then code",
         [](TestHandler& h) {
             Json::Value data = fake::JsonOf(R"({"a":1})");
             h.SetResponse(data);
             h.SetError(5);
         },
         5, "null"},
        {"error then data",
         [](TestHandler& h) {
             Json::Value details = fake::JsonOf(R"({"why":"x"})");
             Json::Value data = fake::JsonOf(R"({"a":1})");
             h.SetError(7, details);
             h.SetResponse(data);
         },
         0, R"({"a":1})"},
        {"one failed file", [](TestHandler& h) { h.SetFileError(5, "/share/a.jpg", 2); }, 5,
         R"([{"code":2,"path":"/share/a.jpg"}])"},
        {"files do not accumulate",
         [](TestHandler& h) {
             h.SetFileError(5, "/share/a.jpg", 2);
             h.SetFileError(6, "/share/b.jpg", 3);
         },
         6, R"([{"code":3,"path":"/share/b.jpg"}])"},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test, so without this the SetError call of the case before would
        // still be recorded and the one-element match would fail.
        fake::Reset();
        TestHandler handler(m_request.get(), m_response.get());
        c.setters(handler);
        EXPECT_EQ(handler.GetError(), c.code);
        handler.OutputResponse();
        EXPECT_THAT(fake::CallsTo("SetError"),
                    ElementsAre(Call{"SetError", {std::to_string(c.code), fake::Text(fake::JsonOf(c.data))}}));
    }
}

TEST_F(FileWebAPITest, ParseFileErrorOverwritesOnlyCodeAndPath) {
    TestHandler handler(m_request.get(), m_response.get());

    // The string "old" gives way to the number 2 while "keep" survives; the null value further
    // down becomes an object instead.
    Json::Value object = fake::JsonOf(R"({"code":"old","keep":true})");
    handler.ParseFileError("/share/a.jpg", 2, object);
    EXPECT_EQ(object, fake::JsonOf(R"({"code":2,"keep":true,"path":"/share/a.jpg"})"));

    Json::Value null;
    handler.ParseFileError("/share/a.jpg", 2, null);
    EXPECT_EQ(null, fake::JsonOf(R"({"code":2,"path":"/share/a.jpg"})"));
}

TEST_F(FileWebAPITest, ParseErrnoToErrorHandsThroughAndKeepsTheOutcome) {
    fake::Script().parseErrnoResult = 1002;
    TestHandler handler(m_request.get(), m_response.get());
    Json::Value data = fake::JsonOf(R"([1])");
    handler.SetResponse(data);

    EXPECT_EQ(handler.ParseErrnoToError(13, "/share/a.jpg", "open"), 1002);
    EXPECT_THAT(fake::CallsTo("WfmParseErrnoToError"),
                ElementsAre(Call{"WfmParseErrnoToError", {"13", "/share/a.jpg", "open"}}));
    // The caller got 1002 for errno 13, yet the report still carries code 0 and [1]: translating
    // an errno does not set the outcome.
    handler.OutputResponse();
    EXPECT_THAT(fake::CallsTo("SetError"), ElementsAre(Call{"SetError", {"0", "[1]"}}));
}

TEST_F(FileWebAPITest, UmaskIsRestoredOnceWithTheSavedValue) {
    // Octal 027 is 2 * 8 + 7 = 23, the decimal text in which the fake records it.
    fake::Script().umask = 027;
    { TestHandler handler(m_request.get(), m_response.get()); }
    EXPECT_THAT(fake::Calls(), ElementsAre(Call{"WfmLibUmask", {}}, Call{"WfmLibRestoreUmask", {"23"}}));
}

TEST_F(FileWebAPITest, RunActsAsTheLoginUserThenProcessesAndReportsOnce) {
    m_request->GetImpl().loginUser = "alice";
    {
        TestHandler handler(m_request.get(), m_response.get());
        handler.m_work = [](TestHandler& h) { h.SetFileError(5, "/share/a.jpg", 2); };
        handler.Run();
    }
    // This is the complete log, so order and number both count: the switch to "alice" has to come
    // before Process, and the report after it. The 18 is octal 022, the umask the fake gives when
    // a test scripts none.
    EXPECT_THAT(fake::Calls(),
                ElementsAre(Call{"WfmLibUmask", {}}, Call{"GetLoginUserName", {}}, Call{"WfmLibUGIDSet", {"0", "alice"}},
                            Call{"Process", {}}, Call{"SetError", {"5", R"([{"code":2,"path":"/share/a.jpg"}])"}},
                            Call{"WfmLibRestoreUmask", {"18"}}));
    EXPECT_TRUE(fake::SyslogLines().empty());
}

TEST_F(FileWebAPITest, FailedIdentitySwitchReportsTheLibraryCodeWithoutProcessing) {
    fake::Script().ugidResults = {-1};
    fake::Script().ugidErrno = EACCES;
    fake::Script().lastError = 9;
    TestHandler handler(m_request.get(), m_response.get());
    // Data set before Run must not leak into the report of a failed switch, which carries code 9
    // and null.
    Json::Value data = fake::JsonOf(R"({"stale":1})");
    handler.SetResponse(data);
    handler.Run();

    EXPECT_TRUE(fake::CallsTo("Process").empty());
    EXPECT_THAT(fake::CallsTo("SetError"), ElementsAre(Call{"SetError", {"9", "null"}}));
    // The errno of the failed switch, not the one the error lookup left.
    EXPECT_THAT(fake::SyslogLines(),
                ElementsAre(fake::SyslogLine{
                    LOG_ERR, "%s:%d Failed to set UGID, %m",
                    fake::LoggedAt("webfm_webapi", log_line::kFileIdentity) + " Failed to set UGID, Permission denied"}));
}

}  // namespace
