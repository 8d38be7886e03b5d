/*
 * Runs the thumbnail module's entry against a scripted fake host and checks three results: the
 * bytes on standard output, the recorded host calls and the log lines. Fresh supplies a request
 * that would succeed; a test then changes the script or the parameters, calls Run and reads the
 * records. Changes have to follow Fresh, since it replaces both the host state and the request, so
 * the looping tests call it at the top of each case. A refusal inside the handler appears as a 404
 * block on standard output while the code given to SetError stays 0; a refused link instead gives
 * code 407 and no output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/ZEDA.FolderSharing.Thumb.h"
#include "tests/fakes/fake_host.h"
#include "tests/module/module_handler_test.h"
#include "tests/support/log_lines.h"

namespace {

using fake::Call;
using fake::SyslogLine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first line ends in a bare \n and the rest in \r\n. Comparisons are byte for byte, so the
// mixed line ends have to stay as they are.
constexpr char kNotFound[] = "Cache-control: no-store\nStatus: 404 Not Found\r\n\r\n";
// 24 bytes for the first line with its \n, 21 for the status text and 4 for the two \r\n pairs
// make 49; sizeof also counts the terminating NUL, hence the minus one.
static_assert(sizeof(kNotFound) - 1 == 49, "the not-found block is 49 bytes");

// What a request may reach only once its path is confined.
const char* const kCallsAfterConfinement[] = {"WfmFullPathGet", "IsDirUserHome", "WfmLibGetPrivilege", "isSupportVideo",
                                         "isSupportImage", "ThumbManager",  "SetEnableOutput"};

// Adds a valid path to the base fixture, plus the checks that several tests share. SetUp calls the
// virtual Fresh, so the override below also prepares the first run of each test.
class ThumbnailHandlerTest : public ModuleHandlerTest {
protected:
    ThumbnailHandlerTest() : ModuleHandlerTest(2, RunAPI) {}

    // A new host and a request for /photos/a.jpg under the link /photos.
    void Fresh() override {
        // Has to come first: the base builds a new request with empty parameters, so a path set
        // earlier would be lost.
        ModuleHandlerTest::Fresh();
        Params()["path"] = "/photos/a.jpg";
    }

    static bool Called(const char* name) { return !fake::CallsTo(name).empty(); }

    // ElementsAre with one element also fails on a second SetError, so this checks both the count
    // and the values. It holds for refusals too, because the 404 travels in the output and not in
    // the error code.
    static void ExpectReportedOnceAsSuccess() {
        EXPECT_THAT(fake::CallsTo("SetError"), ElementsAre(Call{"SetError", {"0", "null"}}));
    }

    // Takes the output of a finished Run and reads the rest from the fake host's records, so it
    // must be called before the next Fresh clears them.
    static void ExpectRefusedBeforeFileManager(const std::string& out) {
        EXPECT_EQ(out, kNotFound);
        for (const char* name : kCallsAfterConfinement) {
            EXPECT_FALSE(Called(name)) << name;
        }
        // The one switch is the link's own, made before the handler's work starts. A second would
        // mean that the request got as far as preparing the producer.
        EXPECT_EQ(fake::CallsTo("WfmLibUGIDSet").size(), 1u);
        EXPECT_THAT(fake::SyslogLines(), IsEmpty());
        ExpectReportedOnceAsSuccess();
    }
};

TEST_F(ThumbnailHandlerTest, DeliversTheThumbnailThroughEveryStepInOrder) {
    const std::string out = Run();

    EXPECT_EQ(out, fake::Script().thumbnailReply);
    // ProcessCalls starts after the first WfmLibUGIDSet, so the one listed here is the second
    // switch, made after the type checks and before "rotate" is read. The list ends with
    // ~ThumbManager, which shows that the producer is gone before SetError reports the outcome.
    EXPECT_THAT(ProcessCalls(),
                ElementsAre(Call{"HasParam", {"path"}}, Call{"GetParam", {"path", R"("")"}}, Call{"GetAPIVersion", {}},
                            Call{"StringExplodeEx", {R"("/photos/a.jpg")", ",", "0", "true"}},
                            Call{"GetParam", {"size", R"("small")"}},
                            Call{"WfmFullPathGet", {"/photos/a.jpg", "owner", "UTF-8"}},
                            Call{"IsDirUserHome", {"/volume1/photos", "(null)"}},
                            Call{"WfmLibGetPrivilege", {"/photos/a.jpg", "owner", "0", "0", "0"}},
                            Call{"isSupportVideo", {"a.jpg"}}, Call{"isSupportImage", {"a.jpg"}},
                            Call{"WfmLibUGIDSet", {"0", "owner"}}, Call{"GetParam", {"rotate", "0"}},
                            Call{"ThumbManager", {"/proc/self/fd/9", "owner", "0", "false"}},
                            Call{"SetEnableOutput", {"false"}}, Call{"outputThumbnail", {"small"}},
                            Call{"~ThumbManager", {}}));
    EXPECT_THAT(fake::SyslogLines(), IsEmpty());
    ExpectReportedOnceAsSuccess();
}

// An unset path means that the request has no such parameter. A set explodeResult scripts what
// splitting the path returns, which allows results that are no array or hold no element.
struct EarlyRefusal {
    const char* name;
    std::optional<Json::Value> path;
    std::optional<Json::Value> explodeResult;
};

// The path cases defeat a plain text prefix test: /photos2/a.jpg and /photos/../etc/passwd both
// begin with /photos yet lie outside it, while /pho is only a prefix of the link itself.
TEST_F(ThumbnailHandlerTest, RefusesBeforeAnyFileManagerCallWhenThePathIsMissingOrOutside) {
    const EarlyRefusal cases[] = {
        {"no path parameter", std::nullopt, std::nullopt},
        {"path list not an array", Json::Value("/photos/a.jpg"), Json::Value("/photos/a.jpg")},
        {"empty path list", Json::Value("/photos/a.jpg"), Json::Value(Json::arrayValue)},
        {"sibling with a longer name", Json::Value("/photos2/a.jpg"), std::nullopt},
        {"parent of the link", Json::Value("/pho"), std::nullopt},
        {"climbing out", Json::Value("/photos/../etc/passwd"), std::nullopt},
        {"other case", Json::Value("/Photos/a.jpg"), std::nullopt},
    };
    for (const EarlyRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Fresh has already set a valid path, so it is removed before the case decides whether to
        // put one back.
        m_request->GetImpl().params.removeMember("path");
        if (c.path) {
            m_request->GetImpl().params["path"] = *c.path;
        }
        fake::Script().explodeResult = c.explodeResult;
        ExpectRefusedBeforeFileManager(Run());
    }
}

TEST_F(ThumbnailHandlerTest, ServesOnlyTheFirstPathOfTheList) {
    // The second element lies outside the link, yet the request still succeeds: elements after the
    // first are neither resolved nor a reason to refuse.
    m_request->GetImpl().params["path"] = "/photos/a.jpg,/elsewhere/b.jpg";
    EXPECT_EQ(Run(), fake::Script().thumbnailReply);
    EXPECT_THAT(fake::CallsTo("WfmFullPathGet"), ElementsAre(Call{"WfmFullPathGet", {"/photos/a.jpg", "owner", "UTF-8"}}));
    EXPECT_THAT(fake::CallsTo("ThumbManager").size(), 1u);
}

struct VersionCase {
    int version;
    const char* jsonText;
};

TEST_F(ThumbnailHandlerTest, SplitsThePathWithTheFlagSetForEveryNonzeroVersion) {
    const VersionCase cases[] = {{1, "true"}, {2, "true"}, {0, "false"}};
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.version);
        Fresh();
        // Overrides the version 2 that the fixture gave the request, so it has to follow Fresh.
        // Version 0 is the one case here that expects "false" as the last argument of the split.
        m_request->GetImpl().version = c.version;
        Run();
        EXPECT_THAT(fake::CallsTo("StringExplodeEx"),
                    ElementsAre(Call{"StringExplodeEx", {R"("/photos/a.jpg")", ",", "0", c.jsonText}}));
    }
}

TEST_F(ThumbnailHandlerTest, FailedResolutionLogsOnceAndRefuses) {
    // A result of 0 counts as failure here, unlike the privilege lookup and the identity switch,
    // where 0 is success and -1 is failure.
    fake::Script().fullPathResult = 0;
    EXPECT_EQ(Run(), kNotFound);

    EXPECT_FALSE(Called("IsDirUserHome"));
    EXPECT_FALSE(Called("ThumbManager"));
    // The expected entry holds the level, the unexpanded format and the final text. LoggedAt
    // supplies the part for %s:%d, so the log_line constant has to agree with the place where the
    // module logs.
    EXPECT_THAT(fake::SyslogLines(),
                ElementsAre(SyslogLine{LOG_ERR, "%s:%d Failed to get info of %s at %s",
                                       fake::LoggedAt("ZEDA.FolderSharing.Thumb", log_line::kThumbResolution) +
                                           " Failed to get info of owner at /photos/a.jpg"}));
    ExpectReportedOnceAsSuccess();
}

TEST_F(ThumbnailHandlerTest, HomeFolderSkipsThePrivilegeLookup) {
    fake::Script().dirIsUserHome = true;
    // A failed lookup would refuse the request, so getting the thumbnail shows that the result was
    // not used, and the last check shows that the lookup was not even made.
    fake::Script().privilegeResult = -1;
    EXPECT_EQ(Run(), fake::Script().thumbnailReply);
    EXPECT_FALSE(Called("WfmLibGetPrivilege"));
}

// One scripted answer of the privilege lookup and its effect. A failed lookup is refused and
// logged; a successful one that grants too little is refused silently.
struct PrivilegeCase {
    int result;
    uint32_t rights;
    uint32_t deny;
    bool goesOn;
    bool logged;
};

// Only the mask 0x1 | 0x4 of the deny bits is looked at.
TEST_F(ThumbnailHandlerTest, PrivilegeDecidesWhetherTheRequestGoesOn) {
    // With mask 5, deny 2 and deny 8 both leave 0 and the request goes on, while 1, 4 and 5 leave
    // a bit set and refuse it. Rights of 0 refuse even when nothing is denied.
    const PrivilegeCase cases[] = {
        {0, 1, 0, true, false},  {0, 1, 2, true, false},  {0, 7, 8, true, false},  {0, 0, 0, false, false},
        {0, 1, 1, false, false}, {0, 1, 4, false, false}, {0, 1, 5, false, false}, {-1, 1, 0, false, true},
    };
    for (const PrivilegeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.result << ", " << c.rights << ", " << c.deny << ")");
        Fresh();
        fake::Script().privilegeResult = c.result;
        fake::Script().rights = c.rights;
        fake::Script().deny = c.deny;
        const std::string out = Run();

        EXPECT_EQ(out, c.goesOn ? fake::Script().thumbnailReply : std::string(kNotFound));
        // The video check is the next host call after the privilege lookup, so its presence tells
        // whether the request got past that step.
        EXPECT_EQ(Called("isSupportVideo"), c.goesOn);
        if (c.logged) {
            EXPECT_THAT(fake::SyslogLines(),
                        ElementsAre(SyslogLine{LOG_ERR, "%s:%d Failed to get privilege of %s at %s",
                                               fake::LoggedAt("ZEDA.FolderSharing.Thumb", log_line::kThumbPrivilege) +
                                                   " Failed to get privilege of owner at /photos/a.jpg"}));
        } else {
            EXPECT_THAT(fake::SyslogLines(), IsEmpty());
        }
        ExpectReportedOnceAsSuccess();
    }
}

// typeCalls lists the type checks expected to run, each with baseName as its argument. The image
// check is expected only when the video check says no.
struct TypeCase {
    const char* name;
    const char* path;
    bool video;
    bool image;
    const char* baseName;
    std::vector<std::string> typeCalls;
    std::optional<std::string> producedAsVideo;  // unset: refused
};

TEST_F(ThumbnailHandlerTest, TypeIsJudgedOnTheBaseNameVideoFirst) {
    // The base name is what follows the last slash, so /photos/dir/ yields an empty name, which is
    // still passed to both checks before the refusal.
    const TypeCase cases[] = {
        {"video", "/photos/clip.mp4", true, false, "clip.mp4", {"isSupportVideo"}, "true"},
        {"both count as video", "/photos/clip.mp4", true, true, "clip.mp4", {"isSupportVideo"}, "true"},
        {"image", "/photos/a.jpg", false, true, "a.jpg", {"isSupportVideo", "isSupportImage"}, "false"},
        {"neither", "/photos/notes.txt", false, false, "notes.txt", {"isSupportVideo", "isSupportImage"}, std::nullopt},
        {"trailing slash", "/photos/dir/", false, false, "", {"isSupportVideo", "isSupportImage"}, std::nullopt},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        m_request->GetImpl().params["path"] = c.path;
        fake::Script().videoType = c.video;
        fake::Script().imageType = c.image;
        const std::string out = Run();

        std::vector<Call> expectedTypeCalls;
        for (const std::string& name : c.typeCalls) {
            expectedTypeCalls.push_back(Call{name, {c.baseName}});
        }
        // Joins the two call lists video first, to match the order of typeCalls. The comparison
        // therefore covers counts and arguments; the order between the two checks is pinned by the
        // full sequence in the first test.
        std::vector<Call> typeCalls = fake::CallsTo("isSupportVideo");
        for (const Call& call : fake::CallsTo("isSupportImage")) {
            typeCalls.push_back(call);
        }
        EXPECT_EQ(typeCalls, expectedTypeCalls);
        if (c.producedAsVideo) {
            // Guards the [0] below. A failed ASSERT leaves the whole test, so the remaining cases
            // would not run.
            ASSERT_EQ(fake::CallsTo("ThumbManager").size(), 1u);
            EXPECT_EQ(fake::CallsTo("ThumbManager")[0].args[3], *c.producedAsVideo);
        } else {
            EXPECT_EQ(out, kNotFound);
            // A single switch and no read of "rotate" place the refusal before the second identity
            // switch.
            EXPECT_EQ(fake::CallsTo("WfmLibUGIDSet").size(), 1u);
            EXPECT_THAT(fake::CallsTo("GetParam"), ::testing::Not(::testing::Contains(
                                                       ::testing::Field(&Call::args, ::testing::Contains("rotate")))));
            EXPECT_FALSE(Called("ThumbManager"));
            EXPECT_THAT(fake::SyslogLines(), IsEmpty());
        }
    }
}

TEST_F(ThumbnailHandlerTest, FailedSecondIdentitySwitchLogsAndRefusesBeforeTheProducer) {
    // Results are used in call order: 0 lets the link's switch succeed and -1 fails the handler's
    // own. The scripted errno is what %m turns into "Permission denied" in the expected text.
    fake::Script().ugidResults = {0, -1};
    fake::Script().ugidErrno = EACCES;
    EXPECT_EQ(Run(), kNotFound);

    EXPECT_EQ(fake::CallsTo("WfmLibUGIDSet").size(), 2u);
    EXPECT_EQ(fake::CallsTo("GetParam").size(), 2u);  // "path" and "size", never "rotate"
    EXPECT_FALSE(Called("ThumbManager"));
    EXPECT_FALSE(Called("SetEnableOutput"));
    EXPECT_THAT(fake::SyslogLines(),
                ElementsAre(SyslogLine{LOG_ERR, "%s:%d Failed to set UGID for user=%s, sid=%s, %m",
                                       fake::LoggedAt("ZEDA.FolderSharing.Thumb", log_line::kThumbIdentity) +
                                           " Failed to set UGID for user=owner, sid=-, Permission denied"}));
    ExpectReportedOnceAsSuccess();
}

// A null size or rotate leaves that parameter out of the request, which brings out the defaults
// "small" and 0.
struct PassThroughCase {
    Json::Value size;
    Json::Value rotate;
    const char* producedSize;
    const char* producedRotate;
};

TEST_F(ThumbnailHandlerTest, SizeAndRotateReachTheProducerUnjudged) {
    // An unknown size name and a rotation of 450, more than a full turn, are passed on unchanged
    // instead of being refused or reduced.
    const PassThroughCase cases[] = {
        {Json::Value(), Json::Value(), "small", "0"},
        {Json::Value("large"), Json::Value(-90), "large", "-90"},
        {Json::Value("no-such-size"), Json::Value(450), "no-such-size", "450"},
    };
    for (const PassThroughCase& c : cases) {
        SCOPED_TRACE(c.producedSize);
        Fresh();
        if (!c.size.isNull()) {
            m_request->GetImpl().params["size"] = c.size;
        }
        if (!c.rotate.isNull()) {
            m_request->GetImpl().params["rotate"] = c.rotate;
        }
        Run();
        EXPECT_THAT(fake::CallsTo("outputThumbnail"), ElementsAre(Call{"outputThumbnail", {c.producedSize}}));
        EXPECT_THAT(fake::CallsTo("ThumbManager"),
                    ElementsAre(Call{"ThumbManager", {"/proc/self/fd/9", "owner", c.producedRotate, "false"}}));
    }
}

TEST_F(ThumbnailHandlerTest, FailedProducerRepliesNotFoundAndIsDestroyedAfterTheFlush) {
    fake::Script().thumbnailWritten = false;
    size_t flushedWhenDestroyed = 0;
    // Runs inside Run, while m_capture is still set, and records how many bytes had reached the
    // descriptor at that moment. Text still held by stdio would not count.
    fake::Script().onProducerDestroyed = [&] { flushedWhenDestroyed = m_capture->FlushedSize(); };
    EXPECT_EQ(Run(), kNotFound);

    // All 49 bytes had been flushed when the producer was destroyed; a flush after its destruction
    // would leave a smaller number here.
    EXPECT_EQ(flushedWhenDestroyed, sizeof(kNotFound) - 1);
    const std::vector<Call> calls = ProcessCalls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_THAT(std::vector<Call>(calls.end() - 3, calls.end()),
                ElementsAre(Call{"SetEnableOutput", {"false"}}, Call{"outputThumbnail", {"small"}},
                            Call{"~ThumbManager", {}}));
    ExpectReportedOnceAsSuccess();
}

TEST_F(ThumbnailHandlerTest, ExceptionFromTheProducerDestroysItAndReachesTheCaller) {
    fake::Script().producerThrows = true;
    std::string out;
    {
        // Calls RunAPI with a capture of its own because an exception would leave Run before it
        // returns the output or resets m_capture.
        StdoutCapture capture;
        EXPECT_THROW(RunAPI(m_request.get(), m_response.get()), std::runtime_error);
        out = capture.Finish();
    }
    EXPECT_EQ(out, "");
    EXPECT_THAT(fake::CallsTo("SetError"), IsEmpty());
    const std::vector<std::string> names = fake::CallNames();
    ASSERT_GE(names.size(), 3u);
    // Shows the unwinding order: the producer is destroyed first, then the umask is restored,
    // although no outcome was reported.
    EXPECT_THAT(std::vector<std::string>(names.end() - 3, names.end()),
                ElementsAre("outputThumbnail", "~ThumbManager", "WfmLibRestoreUmask"));
    EXPECT_THAT(fake::CallsTo("WfmLibRestoreUmask"), ElementsAre(Call{"WfmLibRestoreUmask", {"18"}}));
}

// Nothing of one request's outcome reaches the next.
TEST_F(ThumbnailHandlerTest, EachRunStartsFromANewHandler) {
    // There is no Fresh between the two runs, so they share one host, request and response, and
    // the call records add up across both.
    fake::Script().linkAccepted = false;
    EXPECT_EQ(Run(), "");
    fake::Script().linkAccepted = true;
    EXPECT_EQ(Run(), fake::Script().thumbnailReply);

    EXPECT_THAT(fake::CallsTo("SetError"),
                ElementsAre(Call{"SetError", {"407", "null"}}, Call{"SetError", {"0", "null"}}));
    // Two of each for two runs: the umask is set and restored even when the link is refused.
    EXPECT_EQ(fake::CallsTo("WfmLibUmask").size(), 2u);
    EXPECT_EQ(fake::CallsTo("WfmLibRestoreUmask").size(), 2u);
}

}  // namespace
