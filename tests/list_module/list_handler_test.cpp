// The listing module's handler and check, linked from the same objects as
// the .so, against the recording host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "module/ZEDA.FolderSharing.List.h"
#include "tests/fakes/fake_host.h"
#include "tests/fakes/fake_webfm_list.h"
#include "tests/module/module_handler_test.h"
#include "tests/support/log_lines.h"

namespace {

using fake::Call;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kNotFound[] = "Cache-control: no-store\nStatus: 404 Not Found\r\n\r\n";

// What a request may reach only once its path is confined.
const char* const kFileManagerCalls[] = {"WfmListFolderPage", "IsDirUserHome", "WfmLibGetPrivilege"};

WfmFolderEntry Folder(const char* name, int64_t mtime = 10) {
    return WfmFolderEntry{name, WFM_ENTRY_FOLDER, 0, mtime};
}
WfmFolderEntry Image(const char* name, int64_t size = 1, int64_t mtime = 10) {
    return WfmFolderEntry{name, WFM_ENTRY_IMAGE, size, mtime};
}
WfmFolderEntry Video(const char* name, int64_t size = 1, int64_t mtime = 10) {
    return WfmFolderEntry{name, WFM_ENTRY_VIDEO, size, mtime};
}

class ListHandlerTest : public ModuleHandlerTest {
protected:
    ListHandlerTest() : ModuleHandlerTest(1, RunAPI) {}

    // The one outcome handed to the host.
    static Json::Value Reported() {
        const std::vector<Call> reports = fake::CallsTo("SetError");
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports.empty() ? "" : reports[0].args[0], "0");
        return reports.empty() ? Json::Value() : fake::JsonOf(reports[0].args[1]);
    }

    static std::vector<std::string> ListedNames(const Json::Value& result) {
        std::vector<std::string> names;
        for (const Json::Value& entry : result["entries"]) {
            names.push_back(entry["name"].asString());
        }
        return names;
    }

    static void ExpectNotFoundReportedAsSuccess(const std::string& out) {
        EXPECT_EQ(out, kNotFound);
        EXPECT_THAT(fake::CallsTo("SetError"), ElementsAre(Call{"SetError", {"0", "null"}}));
    }

    // The bare 404 for path, with neither a file-manager call nor a log line.
    void ExpectRefusedBeforeAnyFileManagerCall(const char* path) {
        SCOPED_TRACE(path);
        Fresh();
        Params()["path"] = path;
        ExpectNotFoundReportedAsSuccess(Run());
        for (const char* name : kFileManagerCalls) {
            EXPECT_THAT(fake::CallsTo(name), IsEmpty()) << name;
        }
        EXPECT_THAT(fake::SyslogLines(), IsEmpty());
    }

    std::unique_ptr<ZEDA::APIRequest> m_request;
    std::unique_ptr<ZEDA::APIResponse> m_response;
};

TEST_F(ListHandlerTest, ListsTheLinksOwnFolderThroughEveryStepInOrder) {
    fake::ListScript().entries = {Image("b.jpg", 300, 1700000000), Folder("Travel", 1600000000),
                                  Video("clip.mp4", 5000000000, 1700000001)};
    const std::string out = Run();

    EXPECT_EQ(out, "");
    EXPECT_THAT(ProcessCalls(),
                ElementsAre(Call{"GetParam", {"path", R"("/photos")"}}, Call{"GetParam", {"offset", "0"}},
                            Call{"GetParam", {"limit", "200"}}, Call{"GetParam", {"sort", R"("name")"}},
                            Call{"GetParam", {"token", R"("")"}},
                            Call{"WfmListFolderPage", {"/photos", "0", "0", "200", "", "owner", "UTF-8"}},
                            Call{"IsDirUserHome", {"/volume1/photos", "(null)"}},
                            Call{"WfmLibGetPrivilege", {"/photos", "owner", "0", "0", "0"}}));
    EXPECT_EQ(Reported(), fake::JsonOf(R"({
        "root": "/photos", "path": "/photos", "total": 3, "offset": 0, "limit": 200, "sort": "name", "token": "t1",
        "entries": [
            {"name": "b.jpg", "path": "/photos/b.jpg", "kind": "image", "size": 300, "mtime": 1700000000},
            {"name": "Travel", "path": "/photos/Travel", "kind": "folder", "size": 0, "mtime": 1600000000},
            {"name": "clip.mp4", "path": "/photos/clip.mp4", "kind": "video", "size": 5000000000, "mtime": 1700000001}
        ]})"));
    EXPECT_THAT(fake::SyslogLines(), IsEmpty());
}

// The page, the order and the token go to the listing as asked; its page
// and token come back as they are.
TEST_F(ListHandlerTest, AsksTheListingForThePageOrderAndTokenAsked) {
    struct Case {
        const char* params;
        std::vector<std::string> listingArgs;  // order, offset, limit, token
    };
    const Case cases[] = {
        {R"({})", {"0", "0", "200", ""}},
        {R"({"offset": 3, "limit": 10})", {"0", "3", "10", ""}},
        {R"({"sort": "date"})", {"1", "0", "200", ""}},
        {R"({"sort": "name", "token": "abc", "offset": 200})", {"0", "200", "200", "abc"}},
        {R"({"offset": 2147483647, "limit": 1000})", {"0", "2147483647", "1000", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Fresh();
        fake::ListScript().entries = {Image("a"), Image("b"), Image("c"), Folder("d"), Image("e")};
        fake::ListScript().token = "t2";
        Params() = fake::JsonOf(c.params);
        Run();
        const std::vector<Call> listings = fake::CallsTo("WfmListFolderPage");
        ASSERT_EQ(listings.size(), 1u);
        EXPECT_EQ(std::vector<std::string>(listings[0].args.begin() + 1, listings[0].args.begin() + 5),
                  c.listingArgs);
        const Json::Value result = Reported();
        EXPECT_EQ(result["total"], 5);
        EXPECT_EQ(result["token"], "t2");
        EXPECT_EQ(result["sort"], Params().get("sort", "name"));
        EXPECT_EQ(result["offset"], Params().get("offset", 0));
        EXPECT_EQ(result["limit"], Params().get("limit", 200));
    }
}

TEST_F(ListHandlerTest, ListsAFolderBelowTheLinkWithEntryPathsBelowIt) {
    for (const char* path : {"/photos/Travel", "/photos/Travel/", "/photos/Travel//"}) {
        SCOPED_TRACE(path);
        Fresh();
        fake::ListScript().entries = {Image("a.jpg")};
        Params()["path"] = path;
        Run();
        const std::vector<Call> listings = fake::CallsTo("WfmListFolderPage");
        ASSERT_EQ(listings.size(), 1u);
        EXPECT_EQ(listings[0].args[0], path);
        const Json::Value result = Reported();
        EXPECT_EQ(result["root"], "/photos");
        EXPECT_EQ(result["path"], path);
        EXPECT_EQ(result["entries"][0]["path"], "/photos/Travel/a.jpg");
    }
}

TEST_F(ListHandlerTest, RefusesAPathOutsideTheLinkBeforeAnyFileManagerCall) {
    for (const char* path : {"/photos2", "/pho", "/", "", "/photos/../private", "/Photos", "photos"}) {
        ExpectRefusedBeforeAnyFileManagerCall(path);
    }
}

// What the listings leave out below the link is not listed by name either;
// a path of one dot is no name.
TEST_F(ListHandlerTest, RefusesAHiddenNameBelowTheLinkBeforeAnyFileManagerCall) {
    for (const char* path : {"/photos/.hidden", "/photos/album/.git", "/photos/.x/album"}) {
        ExpectRefusedBeforeAnyFileManagerCall(path);
    }
    Fresh();
    Params()["path"] = "/photos/./album";
    Run();
    EXPECT_THAT(fake::CallsTo("WfmListFolderPage"), Not(IsEmpty()));
}

TEST_F(ListHandlerTest, FailedListingLogsOnceAndRefuses) {
    fake::ListScript().result = 0;
    Params()["path"] = "/photos/missing";
    ExpectNotFoundReportedAsSuccess(Run());

    EXPECT_THAT(fake::CallsTo("IsDirUserHome"), IsEmpty());
    EXPECT_THAT(fake::SyslogLines(),
                ElementsAre(fake::SyslogLine{LOG_ERR, "%s:%d Failed to list %s at %s",
                                             fake::LoggedAt("ZEDA.FolderSharing.List", log_line::kListListing) +
                                                 " Failed to list owner at /photos/missing"}));
}

// Only the mask 0x1 | 0x4 of the deny bits is looked at, as for thumbnails.
TEST_F(ListHandlerTest, PrivilegeOnTheFolderDecidesWhetherItIsListed) {
    struct Case {
        bool home;
        int result;
        uint32_t rights;
        uint32_t deny;
        bool listed;
        bool logged;
    };
    const Case cases[] = {
        {false, 0, 1, 0, true, false},  {false, 0, 7, 2, true, false},   {false, 0, 0, 0, false, false},
        {false, 0, 1, 1, false, false}, {false, 0, 1, 4, false, false},  {false, -1, 1, 0, false, true},
        {true, -1, 0, 5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.home << " (" << c.result << ", " << c.rights << ", " << c.deny << ")");
        Fresh();
        fake::ListScript().entries = {Image("a.jpg")};
        fake::Script().dirIsUserHome = c.home;
        fake::Script().privilegeResult = c.result;
        fake::Script().rights = c.rights;
        fake::Script().deny = c.deny;
        const std::string out = Run();

        if (c.listed) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(Reported()["total"], 1);
        } else {
            ExpectNotFoundReportedAsSuccess(out);
        }
        EXPECT_EQ(fake::CallsTo("WfmLibGetPrivilege").size(), c.home ? 0u : 1u);
        if (c.logged) {
            EXPECT_THAT(fake::SyslogLines(),
                        ElementsAre(fake::SyslogLine{
                            LOG_ERR, "%s:%d Failed to get privilege of %s at %s",
                            fake::LoggedAt("ZEDA.FolderSharing.List", log_line::kListPrivilege) +
                                " Failed to get privilege of owner at /photos"}));
        } else {
            EXPECT_THAT(fake::SyslogLines(), IsEmpty());
        }
    }
}

TEST_F(ListHandlerTest, RefusedLinkIs407WithoutListing) {
    fake::Script().linkAccepted = false;
    EXPECT_EQ(Run(), "");
    EXPECT_THAT(fake::CallsTo("SetError"), ElementsAre(Call{"SetError", {"407", "null"}}));
    EXPECT_THAT(fake::CallsTo("WfmListFolderPage"), IsEmpty());
    EXPECT_THAT(fake::CallsTo("WfmLibUGIDSet"), IsEmpty());
}

class CoverHandlerTest : public ModuleHandlerTest {
protected:
    CoverHandlerTest() : ModuleHandlerTest(1, RunCoverAPI) {}

    static std::vector<std::string> TriedPaths() {
        std::vector<std::string> paths;
        for (const Call& call : fake::CallsTo("WfmFullPathGet")) {
            paths.push_back(call.args[0]);
        }
        return paths;
    }
};

// The cover is the first picture or video in name order that gives a
// thumbnail; one that does not decode gives way to the next, a few at most.
TEST_F(CoverHandlerTest, IsTheFirstPictureThatGivesAThumbnail) {
    struct Case {
        std::deque<bool> thumbnails;  // what the producer answers, in turn
        size_t pictures;
        std::vector<std::string> tried;
        bool shown;
    };
    const Case cases[] = {
        {{true}, 3, {"/photos/p0.jpg"}, true},
        {{false, true}, 3, {"/photos/p0.jpg", "/photos/p1.jpg"}, true},
        {{false, false, false}, 3, {"/photos/p0.jpg", "/photos/p1.jpg", "/photos/p2.jpg"}, false},
        {std::deque<bool>(20, false),
         20,
         {"/photos/p0.jpg", "/photos/p1.jpg", "/photos/p2.jpg", "/photos/p3.jpg", "/photos/p4.jpg", "/photos/p5.jpg",
          "/photos/p6.jpg", "/photos/p7.jpg"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.thumbnails.size() << " answers, " << c.pictures << " pictures");
        Fresh();
        fake::ListScript().entries = {Folder("Travel")};
        for (size_t i = 0; i < c.pictures; ++i) {
            fake::ListScript().entries.push_back(Image(("p" + std::to_string(i) + ".jpg").c_str()));
        }
        fake::Script().thumbnailResults = c.thumbnails;
        const std::string out = Run();

        EXPECT_EQ(TriedPaths(), c.tried);
        EXPECT_EQ(fake::CallsTo("outputThumbnail").size(), c.tried.size());
        EXPECT_EQ(out, c.shown ? fake::Script().thumbnailReply : std::string(kNotFound));
    }
}

struct CheckCase {
    const char* params;  // JSON object of the request's parameters
    const char* detail;  // what goes with 120; null when accepted
};

// Every parameter is optional; types are judged before bounds.
TEST(ListCheckTest, JudgesTypesThenBounds) {
    ASSERT_STREQ(gCheckTable[0].apiName, "ZEDA.FolderSharing.List");
    ASSERT_EQ(gCheckTable[0].version, 1);
    ASSERT_STREQ(gCheckTable[0].methodName, "list");
    const CheckCase cases[] = {
        {R"({})", nullptr},
        {R"({"path":"/photos/a","offset":0,"limit":1})", nullptr},
        {R"({"offset":2147483647,"limit":1000})", nullptr},
        {R"({"path":["/photos"]})", R"({"name":"path","reason":"type"})"},
        {R"({"offset":"x"})", R"({"name":"offset","reason":"type"})"},
        {R"({"limit":1.5})", R"({"name":"limit","reason":"type"})"},
        {R"({"offset":-1})", R"({"name":"offset","reason":"range"})"},
        {R"({"limit":0})", R"({"name":"limit","reason":"range"})"},
        {R"({"limit":1001})", R"({"name":"limit","reason":"range"})"},
        {R"({"limit":-5,"path":5})", R"({"name":"path","reason":"type"})"},
        {R"({"offset":-1,"limit":"x"})", R"({"name":"limit","reason":"type"})"},
        {R"({"offset":-1,"limit":0})", R"({"name":"offset","reason":"range"})"},
        {R"({"sort":"date","token":"0123abcd"})", nullptr},
        {R"({"sort":"size"})", R"({"name":"sort","reason":"range"})"},
        {R"({"sort":1})", R"({"name":"sort","reason":"type"})"},
        {R"({"token":[]})", R"({"name":"token","reason":"type"})"},
        {R"({"sort":"x","limit":0})", R"({"name":"limit","reason":"range"})"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.params);
        fake::Reset();
        const auto request = fake::MakeRequest(fake::JsonOf(c.params), 1);
        const auto response = fake::MakeResponse();
        EXPECT_EQ(gCheckTable[0].check(request.get(), response.get()), c.detail == nullptr);
        if (c.detail == nullptr) {
            EXPECT_THAT(fake::CallsTo("SetError"), IsEmpty());
        } else {
            EXPECT_THAT(fake::CallsTo("SetError"),
                        ElementsAre(Call{"SetError", {"120", fake::Text(fake::JsonOf(c.detail))}}));
        }
    }
}

}  // namespace
