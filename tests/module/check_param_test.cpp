/*
 * Runs the check functions of the module's check table against scripted requests and compares what
 * they accept, what they report and which parameters they fetch. The checks are linked in directly
 * and found by version through gCheckTable, so a row missing from the table fails the tests as
 * well. The first two tests feed tables of cases to one helper, which expects either silence or
 * exactly one report with code 120. The last test looks at the complete list of recorded host
 * calls instead. The recording host is shared global state and is reset before each case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "module/ZEDA.FolderSharing.Thumb.h"
#include "tests/fakes/fake_host.h"

namespace {

using fake::Call;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Walks the table up to the row whose apiName is null and returns the check of the first row with
// this version. The order of the rows does not matter; an unknown version gives nullptr.
APICheckFunc CheckOfVersion(int version) {
    for (const APICheckTableEntry* row = gCheckTable; row->apiName != nullptr; ++row) {
        if (row->version == version) {
            return row->check;
        }
    }
    return nullptr;
}

// One request and its expected verdict. An accepted case has a null detail, which is read only in
// the refused branch.
struct CheckCase {
    const char* params;  // JSON object of the request's parameters
    bool accepted;
    const char* detail;  // what goes with 120 when refused
};

// Runs one case on a freshly reset host, so the recorded calls belong to this case alone.
void ExpectChecks(int version, const CheckCase& c) {
    SCOPED_TRACE(c.params);
    fake::Reset();
    const auto request = fake::MakeRequest(fake::JsonOf(c.params), version);
    const auto response = fake::MakeResponse();
    const APICheckFunc check = CheckOfVersion(version);
    // A fatal failure leaves only this helper; the caller's loop goes on with its next case.
    ASSERT_NE(check, nullptr);

    EXPECT_EQ(check(request.get(), response.get()), c.accepted);
    if (c.accepted) {
        EXPECT_THAT(fake::CallsTo("SetError"), IsEmpty());
    } else {
        // ElementsAre with one element also proves that checking stops at the first fault. With an
        // empty request and version 1, "path" is reported once and nothing follows.
        EXPECT_THAT(fake::CallsTo("SetError"),
                    ElementsAre(Call{"SetError", {"120", fake::Text(fake::JsonOf(c.detail))}}));
    }
}

// Presence and type only; the first invalid parameter in the order path,
// size, rotate is the one reported.
TEST(CheckParamTest, VersionOneJudgesPresenceAndType) {
    const CheckCase cases[] = {
        {R"({})", false, R"({"name":"path","reason":"required"})"},
        {R"({"size":"large","rotate":90})", false, R"({"name":"path","reason":"required"})"},
        {R"({"rotate":"abc"})", false, R"({"name":"path","reason":"required"})"},
        {R"({"path":5})", false, R"({"name":"path","reason":"type"})"},
        {R"({"path":"/a","size":3})", false, R"({"name":"size","reason":"type"})"},
        {R"({"path":"/a","rotate":"abc"})", false, R"({"name":"rotate","reason":"type"})"},
        {R"({"path":"/a"})", true, nullptr},
        {R"({"path":"/a","size":"any text","rotate":-90})", true, nullptr},
    };
    for (const CheckCase& c : cases) {
        ExpectChecks(1, c);
    }
}

// As version 1, and every element of the path list must be a string; the
// elements are judged only after the three parameters passed.
TEST(CheckParamTest, VersionTwoAlsoJudgesThePathElements) {
    // The fourth and fifth cases show the order: ["/a",1] alone is reported as a type fault of
    // "path", but together with "rotate":"abc" the report names "rotate", because the elements
    // come last.
    const CheckCase cases[] = {
        {R"({})", false, R"({"name":"path","reason":"required"})"},
        {R"({"rotate":"abc"})", false, R"({"name":"path","reason":"required"})"},
        {R"({"path":"/a"})", false, R"({"name":"path","reason":"type"})"},
        {R"({"path":["/a",1,"/b"]})", false, R"({"name":"path","reason":"type"})"},
        {R"({"path":["/a",1],"rotate":"abc"})", false, R"({"name":"rotate","reason":"type"})"},
        {R"({"path":["/a",1],"size":false})", false, R"({"name":"size","reason":"type"})"},
        {R"({"path":[]})", true, nullptr},
        {R"({"path":["/a","/b"],"size":"any text","rotate":-90})", true, nullptr},
    };
    for (const CheckCase& c : cases) {
        ExpectChecks(2, c);
    }
}

TEST(CheckParamTest, FetchesEachParameterOnceInOrderWithoutValidator) {
    struct FetchCase {
        int version;
        const char* params;
        const char* pathFetch;
    };
    // The versions differ in how "path" is fetched: as a string in version 1, as an array in
    // version 2.
    const FetchCase cases[] = {{1, R"({"path":"/a"})", "GetAndCheckString"},
                               {2, R"({"path":["/a"]})", "GetAndCheckUnitArray"}};
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.version);
        fake::Reset();
        const auto request = fake::MakeRequest(fake::JsonOf(c.params), c.version);
        const auto response = fake::MakeResponse();
        EXPECT_TRUE(CheckOfVersion(c.version)(request.get(), response.get()));
        // The whole call list is compared, so a second fetch or a stray SetError would fail. The
        // second argument is 0 for "path", which must be present, and 1 for "size" and "rotate",
        // which may be left out.
        EXPECT_THAT(fake::Calls(), ElementsAre(Call{c.pathFetch, {"path", "0", "(null)"}},
                                               Call{"GetAndCheckString", {"size", "1", "(null)"}},
                                               Call{"GetAndCheckInt", {"rotate", "1", "(null)"}}));
    }
}

}  // namespace
