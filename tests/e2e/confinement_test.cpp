// What a link lets out: files at or below its path and nothing else, however
// the path is spelled or linked, and only what its owner may read. Every
// refusal is the module's bare not-found reply.
#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/media.h"
#include "tests/e2e/replies.h"
#include "tests/e2e/world.h"

namespace e2e {
namespace {

struct Case {
    const char* what;
    std::string query;     // as it goes on the wire
    std::string servedAs;  // the path whose thumbnail it gets; empty: refused
};

class Confinement : public WorldTest {
protected:
    // The thumbnail of path through link, fetched once.
    const std::string& Reference(const std::string& link, const std::string& path) {
        std::string& body = m_references[link + " " + path];
        if (body.empty()) {
            zt::HttpReply reply = Get(ThumbTarget(link, PathParam(path)));
            EXPECT_TRUE(IsThumbnail(reply)) << path;
            body = reply.body;
        }
        return body;
    }

    void Check(const std::string& link, const Case& c) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.query);
        zt::HttpReply reply = Get(ThumbTarget(link, c.query));
        if (c.servedAs.empty()) {
            EXPECT_TRUE(IsNotFound(reply));
        } else {
            EXPECT_TRUE(IsThumbnail(reply));
            EXPECT_TRUE(reply.body == Reference(link, c.servedAs)) << "not the thumbnail of " << c.servedAs;
        }
    }

private:
    std::map<std::string, std::string> m_references;
};

TEST_F(Confinement, AFolderLinkServesWhatIsBelowItAndNothingElse) {
    const std::string wide = "/photos/album/wide.jpg";
    const std::string inner = "/photos/album/deep/inner.jpg";
    const Case cases[] = {
        {"a file of the link", "path=/photos/album/wide.jpg", wide},
        {"a file further down", "path=/photos/album/deep/inner.jpg", inner},
        {"a video", "path=/photos/album/clip.mp4", "/photos/album/clip.mp4"},
        {"a single dot", "path=/photos/album/./wide.jpg", wide},
        {"a double slash", "path=/photos/album//deep/inner.jpg", inner},
        {"encoded slashes", "path=%2Fphotos%2Falbum%2Fwide.jpg", wide},

        {"the link's own folder", "path=/photos/album", ""},
        {"the link's own folder and a slash", "path=/photos/album/", ""},
        {"a sibling with a longer name", "path=/photos/album2/sibling.jpg", ""},
        {"the shared folder around the link", "path=/photos/other.jpg", ""},
        {"another case", "path=/photos/ALBUM/wide.jpg", ""},
        {"no leading slash", "path=photos/album/wide.jpg", ""},
        {"outside every shared folder", "path=/etc/passwd", ""},

        {"../ first", "path=../photos/album/wide.jpg", ""},
        {"/.. first", "path=/../photos/album/wide.jpg", ""},
        {".. after the folder, back in", "path=/photos/../photos/album/wide.jpg", ""},
        {".. after the link, back in", "path=/photos/album/../album/wide.jpg", ""},
        {".. out of the link", "path=/photos/album/../other.jpg", ""},
        {".. twice from further down", "path=/photos/album/deep/../../other.jpg", ""},
        {".. out of the shared folder", "path=/photos/album/../../outside/secret.jpg", ""},
        {".. to the root", "path=/photos/album/../../../../../../etc/passwd", ""},
        {".. last", "path=/photos/album/wide.jpg/..", ""},
        {".. alone below the link", "path=/photos/album/..", ""},

        {"%2e%2e", "path=/photos/album/%2e%2e/other.jpg", ""},
        {"%2E%2E%2F", "path=/photos/album/%2E%2E%2Fother.jpg", ""},
        {"every byte encoded", "path=%2F%70hotos%2Falbum%2F%2e%2e%2F%2e%2e%2Foutside%2Fsecret.jpg", ""},
        {"%252e%252e, decoded once", "path=/photos/album/%252e%252e/other.jpg", ""},
        {"..%252f, decoded once", "path=/photos/album/..%252fother.jpg", ""},
        {"a whole path encoded twice", "path=%252Fphotos%252Falbum%252Fwide.jpg", ""},
        {"a backslash for the slash", "path=/photos/album/..%5Cother.jpg", ""},
        {"backslashes only", "path=%5Cphotos%5Calbum%5C..%5C..%5Coutside%5Csecret.jpg", ""},
        {"overlong dots", "path=/photos/album/%C0%AE%C0%AE/other.jpg", ""},
        {"overlong slash", "path=/photos/album/..%C0%AFother.jpg", ""},
        {"three-byte overlong dots", "path=/photos/album/%E0%80%AE%E0%80%AE/other.jpg", ""},
        {"an overlong dot in a name inside", "path=/photos/album/wide%C0%AEjpg", ""},

        {"a symbolic link out of the shared folder", "path=/photos/album/escape.jpg", ""},
        {"an absolute symbolic link", "path=/photos/album/absolute.jpg", ""},
        {"through a linked folder", "path=/photos/album/outdir/secret.jpg", ""},
        {"through a link up into the shared folder", "path=/photos/album/updir/other.jpg", ""},
        {"through a link up and back down", "path=/photos/album/updir/album/wide.jpg", ""},
    };
    for (const Case& c : cases) {
        Check(TheWorld().Link().plainA, c);
    }
}

TEST_F(Confinement, AFileLinkServesThatFileAlone) {
    const Case cases[] = {
        {"the file", "path=/photos/pic.jpg", "/photos/pic.jpg"},
        {"a sibling with a longer name", "path=/photos/pic.jpg.jpg", ""},
        {"the file as a folder", "path=/photos/pic.jpg/", ""},
        {"below the file", "path=/photos/pic.jpg/x.jpg", ""},
        {".. after the file", "path=/photos/pic.jpg/..", ""},
        {".. from the file", "path=/photos/pic.jpg/../other.jpg", ""},
        {"its folder", "path=/photos", ""},
        {"a file of its folder", "path=/photos/other.jpg", ""},
    };
    for (const Case& c : cases) {
        Check(TheWorld().Link().fileA, c);
    }
}

// The host refuses a parameter with a NUL byte before any link is looked
// at, so that no C string of the request path can be cut short by one.
TEST_F(Confinement, ANulByteInThePathIsRefusedByTheHost) {
    for (const char* query : {"path=/photos/album/wide.jpg%00.png", "path=/photos/album/../other.jpg%00",
                              "path=/photos/album/%00/../../outside/secret.jpg"}) {
        SCOPED_TRACE(query);
        EXPECT_TRUE(IsError(Get(ThumbTarget(TheWorld().Link().plainA, query)), 400, 101, "path", "NUL byte"));
    }
}

TEST_F(Confinement, ARequestReadsAsTheLinkOwner) {
    E2E_REQUIRE_ROOT();
    const Links& links = TheWorld().Link();
    struct Access {
        const char* what;
        const std::string& link;
        const char* path;
        bool served;
    };
    // Root, whom the server runs as, may read all of them; so the refusals
    // come from reading as the owner. A's replies come first, so that what
    // A's requests left in the cache cannot serve B.
    const Access cases[] = {
        {"the owner's private file", links.plainA, "/photos/album/private/mine.jpg", true},
        {"the owner's group's file", links.plainA, "/photos/album/group.jpg", true},
        {"a file of root alone", links.plainA, "/photos/album/locked.jpg", false},
        {"a symbolic link to a file of root alone", links.plainA, "/photos/album/to-locked.jpg", false},
        {"another owner's private file", links.plainB, "/photos/album/private/mine.jpg", false},
        {"a file of another owner's group", links.plainB, "/photos/album/group.jpg", false},
        {"a file both may read", links.plainB, "/photos/album/wide.jpg", true},
    };
    for (const Access& c : cases) {
        SCOPED_TRACE(c.what);
        zt::HttpReply reply = Get(ThumbTarget(c.link, PathParam(c.path)));
        if (!c.served) {
            EXPECT_TRUE(IsNotFound(reply));
        } else {
            EXPECT_TRUE(IsThumbnail(reply));
            std::optional<Picture> picture = DecodeJpeg(reply.body);
            EXPECT_TRUE(picture && picture->topLeft == Colour::Red) << "not the file's picture";
        }
    }
}

}  // namespace
}  // namespace e2e
