// The thumbnail API as HTTP: HEAD, validators, the encoding chosen by
// Accept, a form POST, and the host's answer for an API or method it does
// not serve.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "tests/e2e/replies.h"
#include "tests/e2e/world.h"

namespace e2e {
namespace {

class Http : public WorldTest {
protected:
    std::string Target(const std::string& query) const { return ThumbTarget(TheWorld().Link().plainA, query); }
};

TEST_F(Http, HeadAnswersAsGetWithoutTheBody) {
    for (const char* query : {"path=/photos/album/wide.jpg&size=medium", "path=/photos/other.jpg", "size=small"}) {
        SCOPED_TRACE(query);
        zt::HttpReply get = Get(Target(query));
        zt::HttpReply head = Head(Target(query));
        ASSERT_TRUE(get.ok && head.ok) << get.error << head.error;
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.raw.substr(head.raw.find("\r\n\r\n")), "\r\n\r\n") << "a body after the header";
        for (auto& reply : {&get, &head}) {
            reply->headers.erase("date");
        }
        EXPECT_EQ(head.headers, get.headers) << "Content-Length included";
    }
}

TEST_F(Http, AMatchingETagGets304AndAnyOtherTheThumbnail) {
    std::string target = Target("path=/photos/album/wide.jpg");
    zt::HttpReply first = Get(target);
    ASSERT_TRUE(IsThumbnail(first));
    std::string etag = first.headers["etag"];
    ASSERT_EQ(etag.front(), '"') << etag;

    zt::HttpReply same = Get(target, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(same.status, 304) << Shown(same);
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(same.headers["etag"], etag);
    EXPECT_EQ(Get(target, "If-None-Match: \"other\", " + etag + "\r\n").status, 304) << "one of a list";

    EXPECT_TRUE(IsThumbnail(Get(target, "If-None-Match: \"other\"\r\n")));
    zt::HttpReply medium = Get(Target("path=/photos/album/wide.jpg&size=medium"), "If-None-Match: " + etag + "\r\n");
    EXPECT_TRUE(IsThumbnail(medium)) << "another size is another thumbnail";
    EXPECT_NE(medium.headers["etag"], etag);
}

TEST_F(Http, TheSameFileSharedByTwoOwnersHasUnrelatedETags) {
    E2E_REQUIRE_ROOT();
    const Links& links = TheWorld().Link();
    const std::string wide = PathParam("/photos/album/wide.jpg");
    zt::HttpReply ofA = Get(ThumbTarget(links.plainA, wide));
    zt::HttpReply ofB = Get(ThumbTarget(links.plainB, wide));
    ASSERT_TRUE(IsThumbnail(ofA) && IsThumbnail(ofB));
    EXPECT_EQ(ofA.body, ofB.body);
    EXPECT_NE(ofA.headers["etag"], ofB.headers["etag"]);
    EXPECT_EQ(Get(ThumbTarget(links.plainB, wide), "If-None-Match: " + ofA.headers["etag"] + "\r\n").status, 200)
        << "another owner's tag validates nothing";
    EXPECT_EQ(Get(ThumbTarget(links.plainA, wide)).headers["etag"], ofA.headers["etag"]) << "stable per owner";
}

// A browser that names WebP gets it; curl without Accept gets the JPEG; a
// validator of one encoding never stands for the other.
TEST_F(Http, TheAcceptHeaderChoosesTheEncodingAndTheReplySaysSo) {
    std::string target = Target("path=/photos/album/wide.jpg");
    const std::string webpAccept = "Accept: image/avif,image/webp,*/*;q=0.8\r\n";
    zt::HttpReply jpeg = Get(target);
    zt::HttpReply webp = Get(target, webpAccept);
    ASSERT_TRUE(IsThumbnail(jpeg));
    ASSERT_EQ(webp.status, 200) << Shown(webp);
    EXPECT_EQ(webp.headers["content-type"], "image/webp");
    ASSERT_GE(webp.body.size(), 12u);
    EXPECT_EQ(webp.body.substr(0, 4) + webp.body.substr(8, 4), "RIFFWEBP");
    for (zt::HttpReply* reply : {&jpeg, &webp}) {
        EXPECT_NE(reply->headers["vary"].find("Accept"), std::string::npos) << Shown(*reply);
    }
    EXPECT_TRUE(IsThumbnail(Get(target, "Accept: */*\r\n"))) << "a wildcard is no promise of WebP";
    EXPECT_NE(webp.headers["etag"], jpeg.headers["etag"]);

    std::string webpTag = "If-None-Match: " + webp.headers["etag"] + "\r\n";
    EXPECT_EQ(Get(target, webpAccept + webpTag).status, 304);
    EXPECT_TRUE(IsThumbnail(Get(target, webpTag))) << "the WebP's tag does not validate the JPEG";
}

TEST_F(Http, AFormPostGetsWhatTheQueryGets) {
    const std::string link = TheWorld().Link().plainA;
    for (const char* query : {"path=/photos/album/wide.jpg&rotate=90", "path=/photos/album/../other.jpg", "rotate=1"}) {
        SCOPED_TRACE(query);
        zt::HttpReply get = Get(Target(query));
        zt::HttpReply post = zt::Post(TheWorld().Port(), "/webapi",
                                      std::string("api=") + kThumbAPI + "&version=1&method=get&_sharing_id=" + link +
                                          "&" + query);
        EXPECT_EQ(post.status, get.status) << Shown(post);
        EXPECT_TRUE(post.body == get.body);
    }
}

TEST_F(Http, AnAPIOrMethodNotServedGetsTheHostsCode) {
    std::string link = TheWorld().Link().plainA;
    EXPECT_TRUE(IsError(Get("/webapi?api=ZEDA.FolderSharing.Thumbs&version=1&method=get&_sharing_id=" + link +
                            "&path=/photos/album/wide.jpg"),
                        400, 102));
    EXPECT_TRUE(IsError(Get("/webapi?api=ZEDA.FolderSharing.Thumb&version=1&method=list&_sharing_id=" + link +
                            "&path=/photos/album/wide.jpg"),
                        400, 103));
}

// Seconds since the epoch of an IMF-fixdate; -1 when it is none.
int64_t HttpDateSeconds(const std::string& text) {
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return end != nullptr && *end == '\0' ? static_cast<int64_t>(timegm(&parts)) : -1;
}

// A file's time is its Last-Modified, unless it lies ahead of the server's
// clock: then the reply's own time stands in for it, for the thumbnail (made
// and from the cache) and for the original.
TEST_F(Http, LastModifiedIsNeverLaterThanTheReplysDate) {
    constexpr int64_t kIn2020 = 1577934245;     // Thu, 02 Jan 2020 03:04:05 GMT
    constexpr int64_t kIn2446 = 15032385535LL;  // the latest time ext4 holds
    std::string error;
    const std::string link = TheWorld().DatedFolderLink("times", {{"past.jpg", kIn2020}, {"future.jpg", kIn2446}},
                                                        error);
    ASSERT_FALSE(link.empty()) << error;
    for (const char* file : {"past.jpg", "future.jpg"}) {
        const std::string path = PathParam(std::string("/photos/times/") + file);
        const std::string targets[] = {
            ThumbTarget(link, path), ThumbTarget(link, path),
            "/webapi?api=ZEDA.FolderSharing.Download&version=1&method=get&_sharing_id=" + link + "&" + path};
        for (const std::string& target : targets) {
            SCOPED_TRACE(target);
            zt::HttpReply reply = Get(target);
            ASSERT_EQ(reply.status, 200) << Shown(reply);
            const int64_t modified = HttpDateSeconds(reply.headers["last-modified"]);
            const int64_t date = HttpDateSeconds(reply.headers["date"]);
            ASSERT_GT(date, 0) << Shown(reply);
            if (std::string(file) == "past.jpg") {
                EXPECT_EQ(modified, kIn2020) << Shown(reply);
            } else {
                EXPECT_GE(modified, date - 5) << Shown(reply);
                EXPECT_LE(modified, date) << Shown(reply);
            }
        }
    }
}

}  // namespace
}  // namespace e2e
