// The small services of the file-manager library: path lists, file types,
// the request umask and the home-folder test.
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/webfm.h"
#include "platform/config/config.h"

namespace {

// The explicit array type makes Array({}) an empty array rather than a null value, and the
// equality check in the tests tells those two apart.
Json::Value Array(std::initializer_list<Json::Value> items) {
    Json::Value array(Json::arrayValue);
    for (const Json::Value& item : items) {
        array.append(item);
    }
    return array;
}

// The rows pin down when a text counts as JSON. With jsonText set, a text that parses as an array
// is taken whole, so the comma in "/a,b.jpg" survives; without it the same text is cut there. A
// broken array or an object falls back to plain splitting. Empty pieces are dropped, null and
// numbers give an empty array, and elements of a ready array keep their type. Limit 0 means no
// limit, while 2 keeps the first two pieces and drops the rest.
TEST(StringExplodeEx, SplitsTextsAndTakesArraysAsTheyAre) {
    struct Case {
        Json::Value value;
        bool jsonText;
        int limit;
        Json::Value expected;
    };
    const Case cases[] = {
        {"/a.jpg", true, 0, Array({"/a.jpg"})},
        {"/a.jpg,/b.jpg", false, 0, Array({"/a.jpg", "/b.jpg"})},
        {",/a.jpg,,/b.jpg,", true, 0, Array({"/a.jpg", "/b.jpg"})},
        {"", true, 0, Array({})},
        {"[\"/a,b.jpg\",\"/c.jpg\"]", true, 0, Array({"/a,b.jpg", "/c.jpg"})},
        {"[\"/a,b.jpg\"]", false, 0, Array({"[\"/a", "b.jpg\"]"})},
        {"[not json,/x", true, 0, Array({"[not json", "/x"})},
        {"{\"a\":1}", true, 0, Array({"{\"a\":1}"})},
        {Array({"/x", 5}), true, 0, Array({"/x", 5})},
        {"/a,/b,/c", true, 2, Array({"/a", "/b"})},
        {Array({"/a", "/b"}), false, 1, Array({"/a"})},
        {Json::Value(), true, 0, Array({})},
        {Json::Value(5), true, 0, Array({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toStyledString());
        EXPECT_EQ(StringExplodeEx(c.value, ",", c.limit, c.jsonText), c.expected);
    }
}

// Just the last extension counts, so a.jpg.txt is neither kind. A name that is nothing but ".jpg"
// has no extension, and a null name is answered with false.
TEST(MediaTypes, ByExtensionWithoutRegardToCase) {
    struct Case {
        const char* name;
        bool image;
        bool video;
    };
    const Case cases[] = {
        {"a.jpg", true, false},   {"A.JPEG", true, false}, {"x.HeIc", true, false}, {"clip.mp4", false, true},
        {"clip.MOV", false, true}, {"a.jpg.txt", false, false}, {".jpg", false, false}, {"jpg", false, false},
        {"", false, false},        {"dir.jpg/", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSupportImage(c.name), c.image);
        EXPECT_EQ(isSupportVideo(c.name), c.video);
    }
    EXPECT_FALSE(isSupportImage(nullptr));
    EXPECT_FALSE(isSupportVideo(nullptr));
}

TEST(RequestUmask, IsSetForTheRequestAndHandedBack) {
    // A known mask goes in first so that the value handed back can be checked; the test process's
    // own mask waits in before.
    mode_t before = umask(022);
    unsigned saved = WfmLibUmask();
    EXPECT_EQ(saved, 022u);
    // umask can be read only by setting it, so the mask is swapped for 0 and put back at once.
    mode_t during = umask(0);
    umask(during);
    EXPECT_EQ(during, 077u);
    WfmLibRestoreUmask(saved);
    mode_t after = umask(before);
    EXPECT_EQ(after, 022u);
}

TEST(IsDirUserHome, OnlyTheUsersFolderUnderTheHomesDirectory) {
    cfg::Config config = cfg::DefaultConfig();
    config.homesDir = "/srv/homes/";
    cfg::InstallConfig(config);
    struct Case {
        const char* dir;
        const char* user;
        bool home;
    };
    // The user must exist as well as match: no-such-user-zz fails although its path has the right
    // form. Doubled and trailing slashes are tolerated, but a ".." component is refused even where
    // it would lead back to the same folder.
    const Case cases[] = {
        {"/srv/homes/nobody", "nobody", true},
        {"/srv/homes/nobody/", "nobody", true},
        {"/srv//homes/nobody", "nobody", true},
        {"/srv/homes/nobody/photos", "nobody", false},
        {"/srv/homes/nob", "nobody", false},
        {"/srv/homes/../homes/nobody", "nobody", false},
        {"/srv/homes/root", "nobody", false},
        {"/srv/homes", "nobody", false},
        {"/srv/homes/no-such-user-zz", "no-such-user-zz", false},
        {"srv/homes/nobody", "nobody", false},
        {"", "nobody", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(IsDirUserHome(c.dir, c.user), c.home);
    }
    // Without a user, the process's own: whoever runs the test.
    std::string own = std::string("/srv/homes/") + getpwuid(geteuid())->pw_name;
    EXPECT_TRUE(IsDirUserHome(own, nullptr));
    // The configuration is shared by the process, so the defaults go back in for later tests.
    cfg::InstallConfig(cfg::DefaultConfig());
}

}  // namespace
