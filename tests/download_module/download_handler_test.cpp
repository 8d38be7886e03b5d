// The download module's order of checks against the recording host: the
// link's switch and the confinement before any file-manager call, then
// resolution, privilege and type, and only then the host's sender.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "module/ZEDA.FolderSharing.Download.h"
#include "tests/fakes/fake_host.h"
#include "tests/module/module_handler_test.h"

namespace {

using fake::Call;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kNotFound[] = "Cache-control: no-store\nStatus: 404 Not Found\r\n\r\n";
const char* const kHostCalls[] = {"WfmFullPathGet", "WfmListFolder", "WfmLibGetPrivilege", "OutputFileDownload",
                                  "OutputFolderArchive"};

class DownloadHandlerTest : public ModuleHandlerTest {
protected:
    DownloadHandlerTest() : ModuleHandlerTest(1, RunAPI) {}
    void Fresh() override {
        ModuleHandlerTest::Fresh();
        unsetenv("HTTP_RANGE");
        unsetenv("HTTP_IF_RANGE");
    }
};

TEST_F(DownloadHandlerTest, AFileGoesToTheSenderWithItsNameAndTheRequestsRange) {
    Params()["path"] = "/photos/trip/a.jpg";
    setenv("HTTP_RANGE", "bytes=0-9", 1);
    EXPECT_EQ(Run(), "");
    EXPECT_THAT(fake::CallsTo("OutputFileDownload"),
                ElementsAre(Call{"OutputFileDownload", {"/proc/self/fd/9", "a.jpg", "bytes=0-9", "(null)"}}));
    EXPECT_THAT(fake::CallsTo("OutputFolderArchive"), IsEmpty());
    EXPECT_THAT(fake::CallsTo("SetEnableOutput"), ElementsAre(Call{"SetEnableOutput", {"false"}}));
}

TEST_F(DownloadHandlerTest, APathThatIsNoFileIsSentAsTheArchiveOfItsFolder) {
    fake::Script().fullPathResult = 0;
    Params()["path"] = "/photos/trip/";
    EXPECT_EQ(Run(), "");
    EXPECT_THAT(fake::CallsTo("OutputFolderArchive"),
                ElementsAre(Call{"OutputFolderArchive", {"/photos/trip/", "owner", "trip.zip"}}));

    Fresh();
    fake::Script().fullPathResult = 0;
    EXPECT_EQ(Run(), "");
    EXPECT_THAT(fake::CallsTo("OutputFolderArchive"),
                ElementsAre(Call{"OutputFolderArchive", {"/photos", "owner", "photos.zip"}}));
}

// Each way of refusing, and how far the request got before it.
TEST_F(DownloadHandlerTest, EveryRefusalIsTheBareNotFound) {
    struct Case {
        const char* what;
        std::function<void(Json::Value& params)> arrange;
        std::vector<std::string> reached;  // the host calls made, in order
    };
    const Case cases[] = {
        {"downloads off", [](Json::Value&) { fake::Script().link.SetAllowsDownload(false); }, {}},
        {"outside the link", [](Json::Value& params) { params["path"] = "/photos2/a.jpg"; }, {}},
        {".. out", [](Json::Value& params) { params["path"] = "/photos/../etc/a.jpg"; }, {}},
        {"no privilege",
         [](Json::Value& params) {
             params["path"] = "/photos/a.jpg";
             fake::Script().deny = 0x1;
         },
         {"WfmFullPathGet", "WfmLibGetPrivilege"}},
        {"not a served type",
         [](Json::Value& params) {
             params["path"] = "/photos/a.txt";
             fake::Script().imageType = false;
         },
         {"WfmFullPathGet", "WfmLibGetPrivilege"}},
        {"the sender wrote nothing",
         [](Json::Value& params) {
             params["path"] = "/photos/a.jpg";
             fake::Script().downloadWritten = false;
         },
         {"WfmFullPathGet", "WfmLibGetPrivilege", "OutputFileDownload"}},
        {"neither file nor folder",
         [](Json::Value& params) {
             params["path"] = "/photos/none";
             fake::Script().fullPathResult = 0;
             fake::ListScript().result = 0;
         },
         {"WfmFullPathGet", "WfmListFolder"}},
        {"a folder without privilege",
         [](Json::Value&) {
             fake::Script().fullPathResult = 0;
             fake::Script().rights = 0;
         },
         {"WfmFullPathGet", "WfmListFolder", "WfmLibGetPrivilege"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        c.arrange(Params());
        EXPECT_EQ(Run(), kNotFound);
        std::vector<std::string> reached;
        for (const Call& call : fake::Calls()) {
            if (std::find(std::begin(kHostCalls), std::end(kHostCalls), call.name) != std::end(kHostCalls)) {
                reached.push_back(call.name);
            }
        }
        EXPECT_EQ(reached, c.reached);
    }
}

}  // namespace
