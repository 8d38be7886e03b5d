// The parameters of both versions: how "path" is given, what a missing or
// mistyped parameter gets (120 and which one), and that "size" and
// "rotate" shape the thumbnail.
#include <gtest/gtest.h>

#include "tests/e2e/media.h"
#include "tests/e2e/replies.h"
#include "tests/e2e/world.h"

namespace e2e {
namespace {

const std::string kWide = "/photos/album/wide.jpg";

enum class Expect { Served, NotFound, Refused };

class Parameters : public WorldTest {
protected:
    zt::HttpReply Thumb(const std::string& query, int version = 1) {
        return Get(ThumbTarget(TheWorld().Link().plainA, query, version));
    }
};

TEST_F(Parameters, PathSizeAndRotateAreCheckedBeforeTheFile) {
    struct Case {
        const char* what;
        int version;
        std::string query;
        Expect expect;
        const char* name = "";    // of the 120 detail
        const char* reason = "";
    };
    const std::string wide = PathParam(kWide);
    const Case cases[] = {
        {"v1 text", 1, wide, Expect::Served},
        {"v2 array", 2, "path=" + zt::Encode("[\"" + kWide + "\"]"), Expect::Served},
        {"v2 text", 2, wide, Expect::Served},
        {"v2 two paths, the first served", 2, "path=" + zt::Encode("[\"" + kWide + "\",\"/etc/passwd\"]"),
         Expect::Served},
        {"v2 two paths, the first refused", 2, "path=" + zt::Encode("[\"/etc/passwd\",\"" + kWide + "\"]"),
         Expect::NotFound},
        {"v1 two paths by a comma", 1, PathParam(kWide + ",/etc/passwd"), Expect::Served},
        {"v2 an empty array", 2, "path=%5B%5D", Expect::NotFound},
        {"v1 an empty path", 1, "path=", Expect::NotFound},

        {"v1 no path", 1, "size=small", Expect::Refused, "path", "required"},
        {"v2 no path", 2, "size=small&rotate=90", Expect::Refused, "path", "required"},
        {"v1 path an array", 1, "path=" + zt::Encode("[\"" + kWide + "\"]"), Expect::Refused, "path", "type"},
        {"v1 path null", 1, "path=null", Expect::Refused, "path", "type"},
        {"v2 path an object", 2, "path=" + zt::Encode("{\"p\":\"" + kWide + "\"}"), Expect::Refused, "path", "type"},
        {"v2 an element not a string", 2, "path=" + zt::Encode("[\"" + kWide + "\",2]"), Expect::Refused, "path",
         "type"},
        {"v1 size an array", 1, wide + "&size=%5B%22small%22%5D", Expect::Refused, "size", "type"},
        {"v2 size null", 2, wide + "&size=null", Expect::Refused, "size", "type"},
        {"v1 rotate a word", 1, wide + "&rotate=ninety", Expect::Refused, "rotate", "type"},
        {"v2 rotate a fraction", 2, wide + "&rotate=90.0", Expect::Refused, "rotate", "type"},
        {"v1 rotate past 32 bits", 1, wide + "&rotate=3000000000", Expect::Refused, "rotate", "type"},
        {"path before rotate", 1, "rotate=x", Expect::Refused, "path", "required"},
        {"size before rotate", 2, wide + "&size=%7B%7D&rotate=x", Expect::Refused, "size", "type"},

        {"a size of no name", 1, wide + "&size=huge", Expect::NotFound},
        {"an empty size", 2, wide + "&size=", Expect::NotFound},
        {"a number for the size", 1, wide + "&size=5", Expect::NotFound},
        {"a turn by no right angle", 1, wide + "&rotate=45", Expect::NotFound},
    };
    std::string reference = Thumb(wide).body;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.query);
        zt::HttpReply reply = Thumb(c.query, c.version);
        switch (c.expect) {
            case Expect::Served:
                EXPECT_TRUE(IsThumbnail(reply));
                EXPECT_TRUE(reply.body == reference) << "not the thumbnail of " << kWide;
                break;
            case Expect::NotFound:
                EXPECT_TRUE(IsNotFound(reply));
                break;
            case Expect::Refused:
                EXPECT_TRUE(IsError(reply, 400, 120, c.name, c.reason));
                break;
        }
    }
}

TEST_F(Parameters, EverySizeNameFitsTheThumbnailInItsBox) {
    struct Case {
        const char* path;
        const char* size;  // empty: none given
        int width;
        int height;
    };
    const Case cases[] = {
        {"/photos/album/wide.jpg", "", 256, 128},       {"/photos/album/wide.jpg", "small", 256, 128},
        {"/photos/album/wide.jpg", "medium", 512, 256}, {"/photos/album/wide.jpg", "large", 1024, 512},
        {"/photos/album/wide.jpg", "xl", 2048, 1024},   {"/photos/album/tall.png", "small", 128, 256},
        {"/photos/album/tall.png", "medium", 256, 512}, {"/photos/album/tall.png", "large", 512, 1024},
        {"/photos/album/tall.png", "xl", 600, 1200},    {"/photos/album/leaf.webp", "small", 256, 154},
        {"/photos/album/leaf.webp", "medium", 500, 300}, {"/photos/album/clip.mp4", "small", 256, 144},
        {"/photos/album/clip.mp4", "large", 640, 360},
    };
    for (const Case& c : cases) {
        std::string query = PathParam(c.path) + (*c.size != '\0' ? std::string("&size=") + c.size : "");
        SCOPED_TRACE(query);
        zt::HttpReply reply = Thumb(query);
        ASSERT_TRUE(IsThumbnail(reply));
        std::optional<Picture> picture = DecodeJpeg(reply.body);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->width, c.width);
        EXPECT_EQ(picture->height, c.height);
    }
}

TEST_F(Parameters, RotateTurnsTheThumbnailClockwise) {
    using C = Colour;
    struct Case {
        const char* rotate;
        int width;
        int height;
        Colour corners[4];  // top left, top right, bottom left, bottom right
    };
    const Case cases[] = {
        {"0", 256, 128, {C::Red, C::Green, C::Blue, C::White}},
        {"90", 128, 256, {C::Blue, C::Red, C::White, C::Green}},
        {"180", 256, 128, {C::White, C::Blue, C::Green, C::Red}},
        {"270", 128, 256, {C::Green, C::White, C::Red, C::Blue}},
        {"-90", 128, 256, {C::Green, C::White, C::Red, C::Blue}},
        {"450", 128, 256, {C::Blue, C::Red, C::White, C::Green}},
    };
    for (int version : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("version ") + std::to_string(version) + ", rotate " + c.rotate);
            zt::HttpReply reply = Thumb(PathParam(kWide) + "&rotate=" + c.rotate, version);
            ASSERT_TRUE(IsThumbnail(reply));
            std::optional<Picture> picture = DecodeJpeg(reply.body);
            ASSERT_TRUE(picture.has_value());
            EXPECT_EQ(picture->width, c.width);
            EXPECT_EQ(picture->height, c.height);
            const Colour seen[4] = {picture->topLeft, picture->topRight, picture->bottomLeft, picture->bottomRight};
            for (int corner = 0; corner < 4; ++corner) {
                EXPECT_EQ(ColourName(seen[corner]), std::string(ColourName(c.corners[corner]))) << "corner " << corner;
            }
        }
    }
    // Turned in every size, of an image and of a video.
    struct Turned {
        const char* query;
        int width;
        int height;
    };
    const Turned turned[] = {
        {"path=/photos/album/wide.jpg&size=large&rotate=90", 512, 1024},
        {"path=/photos/album/wide.jpg&size=xl&rotate=270", 1024, 2048},
        {"path=/photos/album/tall.png&size=medium&rotate=180", 256, 512},
        {"path=/photos/album/tall.png&size=xl&rotate=90", 1200, 600},
        {"path=/photos/album/clip.mp4&rotate=90", 144, 256},
        {"path=/photos/album/clip.mp4&size=large&rotate=270", 360, 640},
    };
    for (const Turned& t : turned) {
        SCOPED_TRACE(t.query);
        zt::HttpReply reply = Thumb(t.query);
        ASSERT_TRUE(IsThumbnail(reply));
        std::optional<Picture> picture = DecodeJpeg(reply.body);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->width, t.width);
        EXPECT_EQ(picture->height, t.height);
    }
}

}  // namespace
}  // namespace e2e
