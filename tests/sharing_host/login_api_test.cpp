// The login API's table rows, driven through the framework's own request
// and response objects.
#include "platform/sharing_host/login_api.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>

#include "host/sharing_link_utils.h"

#include "platform/framework/request_impl.h"
#include "platform/sharing/link_store.h"
#include "tests/webfm/test_support.h"

namespace {

// Drives the login API's two methods by finding a method's table row, running its parameter check
// and then its handler on hand-built request and response objects. SetUp installs a configuration
// that points at a scratch directory and makes a folder, a grant and a password link there; the
// handlers are given just a request and a response, so they find that database through
// process-wide state and not through an argument. Tests that change links or grants open the same
// database again through the configuration. A session id cut from a login's cookie is handed back
// to later calls as the visitor's cookie.
struct Reply {
    bool checked;
    int code;
    Json::Value data;
    std::vector<std::pair<std::string, std::string>> headers;
};

class LoginApi : public ::testing::Test {
protected:
    void SetUp() override {
        cfg::Config config = cfg::DefaultConfig();
        config.dataDir = m_dir / "data";
        config.sharing.loginFailureBaseDelayMs = 1;
        // Has to come before the first Call: the store opened below is a local that ends with
        // SetUp, and what the tests and handlers use afterwards is looked up from this
        // configuration.
        cfg::InstallConfig(config);
        std::string error;
        auto store = sharing::LinkStore::Open(config.DatabasePath(), sharing::Database::Mode::CreateIfMissing, error);
        ASSERT_NE(store, nullptr) << error;
        // The running user as the owner, granted the folder, so that the
        // session is the only thing the admission below turns on.
        const std::string owner = getpwuid(getuid())->pw_name;
        ASSERT_EQ(store->AddFolder({"photos", m_dir.MakeDir("photos"), {{owner, cfg::Access::ReadOnly}}}).Code(),
                  sharing::StatusCode::kOk);
        // The third value is the expiry, and 0 stands for none: the state test below reads a null
        // expires_at for this link. The uid is kept beside the owner's name, so that a name which
        // passes to another account can be told apart.
        ASSERT_TRUE(store->Create({owner, "/photos", 0, "pass word", getuid()}, time(nullptr), m_link, error))
            << error;
    }
    // The configuration outlives the fixture, so the default is put back before m_dir goes away
    // with its data directory.
    void TearDown() override { cfg::InstallConfig(cfg::DefaultConfig()); }

    // Runs one method the way a dispatcher would and gathers what it left in the response. An
    // empty sessionId sends no cookie at all, which is how a first-time visitor looks.
    Reply Call(std::map<std::string, std::string> params, bool secure = false, const std::string& method = "login",
               const std::string& sessionId = "") {
        const APITableEntry* row = sharing::LoginAPITable();
        const APICheckTableEntry* check = sharing::LoginAPICheckTable();
        // The two tables are walked in step and paired by position, so they must list their
        // methods in the same order. A null methodName ends the walk.
        while (row->methodName != nullptr && method != row->methodName) {
            ++row;
            ++check;
        }
        EXPECT_NE(row->methodName, nullptr) << method;
        auto requestImpl = std::make_unique<ZEDA::APIRequest::Impl>();
        requestImpl->params = std::move(params);
        requestImpl->httpMethod = "POST";
        if (!sessionId.empty()) {
            // The id is read from requestImpl->params because the params argument was moved from
            // above. The cookie's name carries the link's id, so sessions of different links do
            // not share a cookie.
            requestImpl->cookies["sharing_sid_" + requestImpl->params["_sharing_id"]] = sessionId;
        }
        requestImpl->remoteAddress = "192.0.2.4";
        requestImpl->secure = secure;
        ZEDA::APIRequest request(std::move(requestImpl));
        ZEDA::APIResponse response(std::make_unique<ZEDA::APIResponse::Impl>());
        // The check runs while reply is being built; the 0 is a placeholder that out.code replaces
        // below. When the check refuses, the handler is skipped and the reply is what the check
        // wrote.
        Reply reply{check->check(&request, &response), 0, Json::Value(), {}};
        if (reply.checked) {
            row->handler(&request, &response);
        }
        const ZEDA::APIResponse::Impl& out = response.GetImpl();
        // Holds on both paths: a refusing check has to set an outcome just as a handler does.
        EXPECT_TRUE(out.hasOutcome);
        reply.code = out.code;
        reply.data = out.data;
        reply.headers = out.extraHeaders;
        return reply;
    }

    test_support::ScratchDir m_dir;
    ZEDA::LinkInfo m_link;
};

TEST_F(LoginApi, TablesNameTheApiAndEndWithZeroRows) {
    const APITableEntry* row = sharing::LoginAPITable();
    EXPECT_STREQ(row[0].apiName, "ZEDA.FolderSharing.Login");
    EXPECT_EQ(row[0].version, 1);
    EXPECT_STREQ(row[0].methodName, "login");
    EXPECT_STREQ(row[1].methodName, "state");
    EXPECT_EQ(row[2].apiName, nullptr);
    EXPECT_EQ(row[2].handler, nullptr);
    const APICheckTableEntry* check = sharing::LoginAPICheckTable();
    EXPECT_STREQ(check[0].apiName, "ZEDA.FolderSharing.Login");
    EXPECT_EQ(check[0].version, 1);
    EXPECT_STREQ(check[0].methodName, "login");
    EXPECT_STREQ(check[1].methodName, "state");
    EXPECT_EQ(check[2].check, nullptr);
}

TEST_F(LoginApi, RightPasswordSetsTheSessionCookie) {
    for (bool secure : {false, true}) {
        Reply reply = Call({{"_sharing_id", m_link.GetId()}, {"password", "pass word"}}, secure);
        EXPECT_EQ(reply.code, 0);
        EXPECT_TRUE(reply.data["expires_at"].isInt64());
        ASSERT_EQ(reply.headers.size(), 1u);
        EXPECT_EQ(reply.headers[0].first, "Set-Cookie");
        const std::string& cookie = reply.headers[0].second;
        std::string attributes = std::string("; HttpOnly; SameSite=Lax; Path=/") + (secure ? "; Secure" : "");
        const std::string name = "sharing_sid_" + m_link.GetId() + "=";
        // rfind with position 0 can match at the start alone, so this is a prefix test. It is an
        // assertion because the cut below counts on the prefix being there.
        ASSERT_EQ(cookie.rfind(name, 0), 0u) << cookie;
        EXPECT_EQ(cookie.substr(cookie.size() - attributes.size()), attributes) << cookie;
        // The session id is what remains between the name and the attributes. The attributes take
        // 32 characters, or 40 with "; Secure", so the same sum serves both rounds of the loop.
        std::string sid = cookie.substr(name.size(), cookie.size() - name.size() - attributes.size());
        ZEDA::LinkInfo info;
        // Looks the value up as the host would, which shows that the cookie names a stored session
        // for this link and not merely a well-formed string.
        EXPECT_TRUE(ZEDA::SharingLinkUtils::CheckAndGetLink(m_link.GetId(), sid, info));
    }
}

// Once the link's folder or grant is gone, even the right password is
// refused, and no session is made.
TEST_F(LoginApi, ALinkWhoseGrantIsGoneCannotBeLoggedInto) {
    std::string error;
    auto store = sharing::LinkStore::OpenConfigured(cfg::CurrentConfig(), sharing::OpenMode::ExistingOnly, error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(store->SetGrant("photos", getpwuid(getuid())->pw_name, cfg::Access::None).Code(),
              sharing::StatusCode::kOk);
    // The password is the right one, so the 407 can come from nothing but the lost grant. It is
    // the same code a wrong password gets.
    Reply refused = Call({{"_sharing_id", m_link.GetId()}, {"password", "pass word"}});
    EXPECT_EQ(refused.code, 407);
    EXPECT_TRUE(refused.headers.empty());
    ASSERT_EQ(store->RemoveFolder("photos").Code(), sharing::StatusCode::kOk);
    EXPECT_EQ(Call({{"_sharing_id", m_link.GetId()}, {"password", "pass word"}}).code, 407);
}

TEST_F(LoginApi, RefusalsAndMissingParameters) {
    Reply wrong = Call({{"_sharing_id", m_link.GetId()}, {"password", "guess"}});
    EXPECT_EQ(wrong.code, 407);
    EXPECT_TRUE(wrong.data.isNull());
    EXPECT_TRUE(wrong.headers.empty());
    // An unknown link with a good password gets the same code as a known link with a bad one, so
    // the code does not tell whether a link exists.
    EXPECT_EQ(Call({{"_sharing_id", "nope"}, {"password", "pass word"}}).code, 407);

    Reply missing = Call({{"_sharing_id", m_link.GetId()}});
    // The parameter check stops this call before the handler, hence 120 and a named parameter
    // where a refused login has 407 and null data.
    EXPECT_FALSE(missing.checked);
    EXPECT_EQ(missing.code, 120);
    EXPECT_EQ(missing.data["name"], "password");
    EXPECT_EQ(missing.data["reason"], "required");
    EXPECT_EQ(Call({{"password", "x"}}).data["name"], "_sharing_id");
}

}  // namespace

namespace {

// A dead link tells nothing of why: no such link, revoked, expired, and a
// link whose owner's name now stands for another account all look alike. A
// usable one tells the page what it needs, and only to a visitor it admits.
TEST_F(LoginApi, StateTellsAPasswordFromADeadLinkAndNothingMore) {
    std::string error;
    auto store = sharing::LinkStore::OpenConfigured(cfg::CurrentConfig(), sharing::OpenMode::ExistingOnly, error);
    ASSERT_NE(store, nullptr) << error;
    const int64_t now = time(nullptr);
    const std::string owner = getpwuid(getuid())->pw_name;
    const int64_t uid = getuid();
    ZEDA::LinkInfo open, expiring, closed, revoked, expired, replaced;
    // The test makes no directories a to f inside photos, so the states below do not depend on
    // those paths being on disk.
    ASSERT_TRUE(store->Create({owner, "/photos/a", 0, "", uid}, now, open, error));
    ASSERT_TRUE(store->Create({owner, "/photos/b", now + 3600, "", uid}, now, expiring, error));
    sharing::NewLink noDownload{owner, "/photos/c", 0, "", uid};
    noDownload.allowDownload = false;
    ASSERT_TRUE(store->Create(noDownload, now, closed, error));
    ASSERT_TRUE(store->Create({owner, "/photos/d", 0, "", uid}, now, revoked, error));
    ASSERT_EQ(store->Revoke(revoked.GetId()).Code(), sharing::StatusCode::kOk);
    // Create takes the current time as an argument, so the link is made as of 100 seconds ago with
    // an expiry 10 seconds ago: still ahead when made, past when asked about.
    ASSERT_TRUE(store->Create({owner, "/photos/e", now - 10, "", uid}, now - 100, expired, error));
    // Made for the account the owner's name stood for before.
    ASSERT_TRUE(store->Create({owner, "/photos/f", 0, "", uid + 54321}, now, replaced, error));

    // Code 0 is expected for dead links too: the method succeeds in answering, and the verdict is
    // in the data.
    auto state = [&](const std::string& id, const std::string& sid = "") {
        Reply reply = Call({{"_sharing_id", id}}, false, "state", sid);
        EXPECT_EQ(reply.code, 0);
        return reply.data;
    };
    // Compared as a whole object, so any further member, such as a reason or a path, would fail
    // the test.
    Json::Value dead(Json::objectValue);
    dead["state"] = "unavailable";
    for (const std::string& id : {std::string("AAAAAAAAAAAAAAAAAAAAAA"), std::string("not an id"), revoked.GetId(),
                                  expired.GetId(), replaced.GetId()}) {
        EXPECT_EQ(state(id), dead) << id;
    }
    Json::Value password(Json::objectValue);
    password["state"] = "password";
    EXPECT_EQ(state(m_link.GetId()), password);
    // A made-up session id gets the same answer as none.
    EXPECT_EQ(state(m_link.GetId(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), password);

    Reply login = Call({{"_sharing_id", m_link.GetId()}, {"password", "pass word"}});
    ASSERT_EQ(login.code, 0);
    ASSERT_EQ(login.headers.size(), 1u);
    const std::string cookie = login.headers[0].second;
    // Takes what lies between the first '=' and the first ';'. In "sharing_sid_X=abc; HttpOnly"
    // they stand at 13 and 17, so 17 - 13 - 1 = 3 characters are cut from 14 on.
    const std::string sid = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
    Json::Value admitted = state(m_link.GetId(), sid);
    EXPECT_EQ(admitted["state"], "open");
    EXPECT_EQ(admitted["root"], "/photos");
    EXPECT_TRUE(admitted["expires_at"].isNull());
    EXPECT_EQ(admitted["download"], true);

    EXPECT_EQ(state(open.GetId())["state"], "open");
    EXPECT_EQ(state(expiring.GetId())["expires_at"], Json::Value(static_cast<Json::Int64>(now + 3600)));
    EXPECT_EQ(state(closed.GetId())["download"], false);

    // The grant, then the folder, taken away: the link is dead, for the
    // visitor who had logged in as for anyone, whether it has a password or
    // not.
    ASSERT_EQ(store->SetGrant("photos", owner, cfg::Access::None).Code(), sharing::StatusCode::kOk);
    EXPECT_EQ(state(m_link.GetId(), sid), dead);
    EXPECT_EQ(state(m_link.GetId()), dead);
    EXPECT_EQ(state(open.GetId()), dead);
    // Giving the grant back revives the link without touching it, so its state is worked out from
    // the grants at the time of asking.
    ASSERT_EQ(store->SetGrant("photos", owner, cfg::Access::ReadOnly).Code(), sharing::StatusCode::kOk);
    EXPECT_EQ(state(open.GetId())["state"], "open");
    ASSERT_EQ(store->RemoveFolder("photos").Code(), sharing::StatusCode::kOk);
    EXPECT_EQ(state(open.GetId()), dead);
    EXPECT_EQ(state(m_link.GetId(), sid), dead);

    Reply missing = Call({}, false, "state");
    EXPECT_FALSE(missing.checked);
    EXPECT_EQ(missing.code, 120);
}

}  // namespace
