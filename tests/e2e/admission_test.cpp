// Who gets a thumbnail: the link named by the X-ZEDA-Sharing header or the
// _sharing_id parameter, a password link only with a session from a login,
// and never an expired or revoked link.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "tests/e2e/replies.h"
#include "tests/e2e/store.h"
#include "tests/e2e/world.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kWide = PathParam("/photos/album/wide.jpg");
// Well formed, and no link of the store.
const std::string kNoSuchLink = "AAAAAAAAAAAAAAAAAAAAAA";

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Admission : public WorldTest {};

TEST_F(Admission, TheHeaderOrElseTheParameterNamesTheLink) {
    const Links& links = TheWorld().Link();
    const std::string header = "X-ZEDA-Sharing: ";
    struct Case {
        const char* what;
        std::string target;
        std::string headers;
        bool served;
    };
    const Case cases[] = {
        {"parameter", ThumbTarget(links.plainA, kWide), "", true},
        {"header", ThumbTarget("", kWide), header + links.plainA + "\r\n", true},
        {"neither", ThumbTarget("", kWide), "", false},
        {"no such link", ThumbTarget(kNoSuchLink, kWide), "", false},
        {"a malformed link id", ThumbTarget("x", kWide), "", false},
        {"header over a wrong parameter", ThumbTarget(kNoSuchLink, kWide), header + links.plainA + "\r\n", true},
        {"wrong header over a right parameter", ThumbTarget(links.plainA, kWide), header + kNoSuchLink + "\r\n",
         false},
        {"empty header over a right parameter", ThumbTarget(links.plainA, kWide), header + "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::HttpReply reply = Get(c.target, c.headers);
        if (c.served) {
            EXPECT_TRUE(IsThumbnail(reply));
        } else {
            EXPECT_TRUE(IsError(reply, 403, 407));
        }
    }
}

TEST_F(Admission, APasswordLinkServesOnlyWithTheSessionOfItsLogin) {
    const Links& links = TheWorld().Link();
    std::string target = ThumbTarget(links.passwordA, kWide);
    EXPECT_TRUE(IsError(Get(target), 403, 407)) << "without a session";
    EXPECT_TRUE(IsError(Get(target, "Cookie: sharing_sid_" + links.passwordA + "=" + kNoSuchLink + "\r\n"), 403, 407))
        << "a made-up one";

    zt::HttpReply wrong = Login(links.passwordA, "open sesame");
    EXPECT_TRUE(IsError(wrong, 403, 407)) << "wrong password";
    EXPECT_EQ(SessionCookie(wrong), "");
    zt::HttpReply right = Login(links.passwordA, kPassword);
    ASSERT_EQ(right.status, 200) << Shown(right);
    std::string cookie = SessionCookie(right);
    ASSERT_FALSE(cookie.empty()) << Shown(right);
    EXPECT_EQ(right.headers["set-cookie"], cookie + "; HttpOnly; SameSite=Lax; Path=/") << "no Secure over plain HTTP";

    EXPECT_TRUE(IsThumbnail(Get(target, "Cookie: theme=dark; " + cookie + "\r\n")));
    EXPECT_TRUE(IsThumbnail(Get(ThumbTarget("", kWide),
                                "X-ZEDA-Sharing: " + links.passwordA + "\r\nCookie: " + cookie + "\r\n")));
    EXPECT_TRUE(IsError(Get(ThumbTarget(links.throttledA, kWide), "Cookie: " + cookie + "\r\n"), 403, 407))
        << "the session of one link opens no other";
    const std::string renamed = "sharing_sid_" + links.throttledA + cookie.substr(cookie.find('='));
    EXPECT_TRUE(IsError(Get(ThumbTarget(links.throttledA, kWide), "Cookie: " + renamed + "\r\n"), 403, 407))
        << "nor under another link's name";
}

TEST_F(Admission, TwoPasswordLinksSessionsLiveSideBySide) {
    const Links& links = TheWorld().Link();
    const std::string first = SessionCookie(Login(links.passwordA, kPassword));
    const std::string second = SessionCookie(Login(links.throttledA, kThrottledPassword));
    ASSERT_FALSE(first.empty() || second.empty());
    EXPECT_NE(first.substr(0, first.find('=')), second.substr(0, second.find('='))) << "a cookie name per link";
    // What a browser holding both sends with every request.
    const std::string jar = "Cookie: " + first + "; " + second + "\r\n";
    for (const std::string& link : {links.passwordA, links.throttledA}) {
        SCOPED_TRACE(link);
        EXPECT_TRUE(IsThumbnail(Get(ThumbTarget(link, kWide), jar)));
        EXPECT_TRUE(IsThumbnail(Get(ThumbTarget("", kWide), "X-ZEDA-Sharing: " + link + "\r\n" + jar)));
    }
}

TEST_F(Admission, LoginIsByPostOnly) {
    const std::string link = TheWorld().Link().passwordA;
    const std::string query = "/webapi?api=ZEDA.FolderSharing.Login&version=1&method=login&_sharing_id=" +
                              zt::Encode(link) + "&password=" + zt::Encode(kPassword);
    zt::HttpReply get = Get(query);
    EXPECT_EQ(get.status, 405) << Shown(get);
    EXPECT_EQ(get.headers["allow"], "POST");
    EXPECT_EQ(SessionCookie(get), "");
    EXPECT_FALSE(SessionCookie(Login(link, kPassword)).empty()) << "the same login by POST";
}

TEST_F(Admission, RefusedLoginsTakeOneTimeAndHoldTheClientBackAfterAFew) {
    const std::string link = TheWorld().Link().throttledA;
    const std::string database = TheWorld().Database();
    // Every refusal answers after the same time; past the first few the
    // client's delay doubles until it outlasts a reply by far.
    int guesses = 0;
    while (LoginBlockedUntilMs(database, "127.0.0.1") - NowMs() < 3 * kLoginBaseDelayMs && guesses < 12) {
        SCOPED_TRACE(guesses);
        Clock::time_point start = Clock::now();
        EXPECT_TRUE(IsError(Login(link, "guess " + std::to_string(++guesses)), 403, 407));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLoginBaseDelayMs));
    }
    EXPECT_GT(guesses, 3) << "the first few failures cost no delay";
    // Within its delay the client is refused even the right password.
    zt::HttpReply held = Login(link, kThrottledPassword);
    EXPECT_TRUE(IsError(held, 403, 407)) << "the right password while the client is held back";
    EXPECT_EQ(SessionCookie(held), "");

    // Once the delay has passed, the right password opens the link.
    Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while (NowMs() <= LoginBlockedUntilMs(database, "127.0.0.1") && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    zt::HttpReply right = Login(link, kThrottledPassword);
    std::string cookie = SessionCookie(right);
    ASSERT_FALSE(cookie.empty()) << Shown(right);
    EXPECT_TRUE(IsThumbnail(Get(ThumbTarget(link, kWide), "Cookie: " + cookie + "\r\n")));
}

TEST_F(Admission, ExpiredAndRevokedLinksAreRefused) {
    const Links& links = TheWorld().Link();
    for (const std::string& link : {links.expiringA, links.revokedA}) {
        EXPECT_TRUE(IsThumbnail(Get(ThumbTarget(link, kWide)))) << "served while it lasts";
    }
    std::string error;
    ASSERT_TRUE(SetLinkExpiry(TheWorld().Database(), links.expiringA, std::time(nullptr) - 1, error)) << error;
    zt::RunResult revoke = TheWorld().Command({"link", "revoke", links.revokedA});
    ASSERT_EQ(revoke.exitCode, 0) << revoke.err;
    for (const std::string& link : {links.expiringA, links.revokedA}) {
        SCOPED_TRACE(link);
        EXPECT_TRUE(IsError(Get(ThumbTarget(link, kWide)), 403, 407));
        EXPECT_TRUE(IsError(Get(ThumbTarget("", kWide), "X-ZEDA-Sharing: " + link + "\r\n"), 403, 407));
    }
}

// Folders and grants live in the store: what the folder command changes
// holds from the next request of the running server, a thumbnail already in
// the cache included, and a folder added is served without a restart.
TEST_F(Admission, FolderAndGrantChangesHoldAtTheNextRequest) {
    World& world = TheWorld();
    ASSERT_EQ(world.Command({"folder", "add", "live", world.Dir() + "/share", "--grant", world.OwnerA() + ":ro"})
                  .exitCode,
              0);
    zt::RunResult created = world.Command({"link", "create", "--owner", world.OwnerA(), "--path", "/live/album"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    const std::string link = created.out.substr(0, created.out.find('\n'));
    const std::string wide = PathParam("/live/album/wide.jpg");
    ASSERT_TRUE(IsThumbnail(Get(ThumbTarget(link, wide))));
    ASSERT_TRUE(IsThumbnail(Get(ThumbTarget(link, wide))));  // from the cache now

    struct Step {
        std::vector<std::string> command;
        bool served;
        const char* state;  // in link list
    };
    const Step steps[] = {
        {{"folder", "revoke", "live", world.OwnerA()}, false, "dead: grant revoked"},
        {{"folder", "grant", "live", world.OwnerA() + ":ro"}, true, "active"},
        {{"folder", "remove", "live"}, false, "dead: folder removed"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command[1]);
        zt::RunResult changed = world.Command(step.command);
        ASSERT_EQ(changed.exitCode, 0) << changed.err;
        zt::HttpReply reply = Get(ThumbTarget(link, wide));
        if (step.served) {
            EXPECT_TRUE(IsThumbnail(reply));
        } else {
            EXPECT_TRUE(IsError(reply, 403, 407));
        }
        zt::RunResult listed = world.Command({"link", "list"});
        EXPECT_NE(listed.out.find(link + "\t" + world.OwnerA() + "\t/live/album\t"), std::string::npos);
        EXPECT_NE(listed.out.find(std::string("\t") + step.state + "\n"), std::string::npos) << listed.out;
    }
    // The world's own folder and links are untouched.
    EXPECT_TRUE(IsThumbnail(Get(ThumbTarget(world.Link().plainA, kWide))));
}

}  // namespace
}  // namespace e2e
