#include "platform/sharing/link_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/sharing_link_utils.h"
#include "platform/sharing/secrets.h"
#include "tests/webfm/test_support.h"

namespace {

using sharing::Found;
using sharing::LinkStore;
using sharing::LoginResult;
using Outcome = sharing::LoginResult::Outcome;
using test_support::ScratchDir;

constexpr int64_t kNow = 1'900'000'000;  // seconds
constexpr int64_t kNowMs = kNow * 1000;

class LinkStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_settings.sessionTtlSeconds = 3600;
        m_settings.loginFailureBaseDelayMs = 250;
        m_settings.loginFailureMaxDelayMs = 2000;
        m_settings.loginFailuresPerLinkPerHour = 200;
        m_store = Open();
        ASSERT_NE(m_store, nullptr);
    }
    std::unique_ptr<LinkStore> Open() {
        std::string error;
        auto store = LinkStore::Open(m_path, sharing::Database::Mode::CreateIfMissing, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    ZEDA::LinkInfo Create(const std::string& password = "", int64_t expiresAt = 0) {
        sharing::NewLink link{"alice", "/photos/trip", expiresAt, password};
        ZEDA::LinkInfo created;
        std::string error;
        EXPECT_TRUE(m_store->Create(link, kNow, created, error)) << error;
        return created;
    }
    bool Admit(const std::string& id, const std::string& sid = "", int64_t now = kNow) {
        ZEDA::LinkInfo info;
        return m_store->Admit(id, sid, now, info);
    }
    LoginResult Login(const std::string& id, const std::string& password, const std::string& client = "192.0.2.1",
                      int64_t nowMs = kNowMs) {
        return m_store->Login(id, password, client, nowMs, m_settings);
    }
    // What the sqlite3 program shows of the store.
    std::string Dump() {
        std::string dump;
        FILE* pipe = popen(("sqlite3 '" + m_path + "' .dump").c_str(), "r");
        if (pipe == nullptr) {
            return dump;
        }
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
            dump.append(buffer, n);
        }
        EXPECT_EQ(pclose(pipe), 0);
        return dump;
    }

    ScratchDir m_dir;
    std::string m_path = m_dir / "data/links.sqlite";
    cfg::SharingSettings m_settings;
    std::unique_ptr<LinkStore> m_store;
};

TEST_F(LinkStoreTest, MigratesAnEmptyFileAndRefusesANewerSchema) {
    std::string empty = m_dir.Write("empty.sqlite", "");
    std::string error;
    auto store = LinkStore::Open(empty, sharing::Database::Mode::ExistingOnly, error);
    ASSERT_NE(store, nullptr) << error;
    store.reset();
    store = LinkStore::Open(empty, sharing::Database::Mode::ExistingOnly, error);  // already current: no-op
    ASSERT_NE(store, nullptr) << error;
    {
        auto db = sharing::Database::Open(empty, sharing::Database::Mode::ExistingOnly, error);
        ASSERT_NE(db, nullptr);
        sharing::Statement version = db->Prepare("PRAGMA user_version");
        ASSERT_EQ(version.Step(), SQLITE_ROW);
        EXPECT_EQ(version.Int(0), sharing::kSchemaVersion);
        sharing::Statement journal = db->Prepare("PRAGMA journal_mode");
        ASSERT_EQ(journal.Step(), SQLITE_ROW);
        EXPECT_EQ(journal.Text(0), "wal");
        sharing::Statement tables = db->Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
        ASSERT_EQ(tables.Step(), SQLITE_ROW);
        EXPECT_EQ(tables.Int(0), 4);
        ASSERT_TRUE(db->Execute("PRAGMA user_version = 99", error)) << error;
    }
    store = LinkStore::Open(empty, sharing::Database::Mode::ExistingOnly, error);
    EXPECT_EQ(store, nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;

    EXPECT_EQ(LinkStore::Open(m_dir / "absent.sqlite", sharing::Database::Mode::ExistingOnly, error), nullptr);
    struct stat info {};
    EXPECT_NE(stat((m_dir / "absent.sqlite").c_str(), &info), 0);
    ASSERT_EQ(stat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A store written before links had a download switch keeps its links, and
// they still allow downloads, as they did.
TEST_F(LinkStoreTest, MigratesAVersionOneStoreKeepingDownloadsAllowed) {
    std::string old = m_dir / "old.sqlite";
    std::string error;
    {
        auto db = sharing::Database::Open(old, sharing::Database::Mode::CreateIfMissing, error);
        ASSERT_NE(db, nullptr) << error;
        ASSERT_TRUE(db->Execute("CREATE TABLE links (id TEXT PRIMARY KEY, owner TEXT NOT NULL, path TEXT NOT NULL,"
                                " created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL DEFAULT 0,"
                                " password_hash TEXT, password_version INTEGER NOT NULL DEFAULT 0,"
                                " revoked INTEGER NOT NULL DEFAULT 0);"
                                "CREATE TABLE sessions (id_hash BLOB PRIMARY KEY, link_id TEXT NOT NULL,"
                                " password_version INTEGER NOT NULL, created_at INTEGER NOT NULL,"
                                " expires_at INTEGER NOT NULL);"
                                "CREATE TABLE login_failures (link_id TEXT NOT NULL, client TEXT NOT NULL,"
                                " failures INTEGER NOT NULL, last_failure_ms INTEGER NOT NULL,"
                                " blocked_until_ms INTEGER NOT NULL, PRIMARY KEY (link_id, client));"
                                "CREATE TABLE link_failures (link_id TEXT PRIMARY KEY,"
                                " window_start_ms INTEGER NOT NULL, failures INTEGER NOT NULL);"
                                "PRAGMA user_version = 1;",
                                error))
            << error;
        const std::string id = sharing::NewLinkId();
        ASSERT_TRUE(db->Prepare("INSERT INTO links (id, owner, path, created_at) VALUES (?1, 'alice', '/p', 1)")
                        .Bind(id)
                        .Run());
        db.reset();
        auto store = LinkStore::Open(old, sharing::Database::Mode::ExistingOnly, error);
        ASSERT_NE(store, nullptr) << error;
        ZEDA::LinkInfo link;
        ASSERT_EQ(store->Find(id, link, error), Found::Yes) << error;
        EXPECT_TRUE(link.AllowsDownload());
        EXPECT_EQ(store->SetAllowsDownload(id, false, error), Found::Yes) << error;
        ASSERT_EQ(store->Find(id, link, error), Found::Yes);
        EXPECT_FALSE(link.AllowsDownload());
        EXPECT_TRUE(store->Admit(id, "", kNow, link));
        EXPECT_FALSE(link.AllowsDownload());
    }
}

// A process that keeps the store open (a request worker) and opens it again
// for one call (a login) must keep its locks: otherwise another process,
// closing its own connection, takes the store for unused, removes its
// write-ahead log, and the first connection reads a log that is gone.
TEST_F(LinkStoreTest, OpeningTheStoreAgainKeepsTheOtherConnectionsLocks) {
    ZEDA::LinkInfo link = Create();
    ASSERT_NE(Open(), nullptr);  // opened and closed beside m_store
    // Another program, as a process of its own: on closing, it removes the
    // log of a store that nobody else holds.
    ASSERT_EQ(std::system(("sqlite3 '" + m_path + "' 'SELECT count(*) FROM links' >/dev/null").c_str()), 0);
    struct stat info {};
    EXPECT_EQ(stat((m_path + "-wal").c_str(), &info), 0) << "the log of an open store was removed";
    EXPECT_TRUE(Admit(link.GetId()));
}

TEST_F(LinkStoreTest, AdmitsOnlyExistingUnrevokedUnexpiredLinks) {
    ZEDA::LinkInfo open = Create();
    ZEDA::LinkInfo expiring = Create("", kNow + 10);
    ZEDA::LinkInfo revoked = Create();
    std::string error;
    ASSERT_EQ(m_store->Revoke(revoked.GetId(), error), Found::Yes);

    ZEDA::LinkInfo info;
    ASSERT_TRUE(m_store->Admit(open.GetId(), "", kNow, info));
    EXPECT_EQ(info.GetId(), open.GetId());
    EXPECT_EQ(info.GetOwner(), "alice");
    EXPECT_EQ(info.GetFilePath(), "/photos/trip");
    EXPECT_EQ(info.GetCreatedAt(), kNow);
    EXPECT_FALSE(info.HasPassword());

    std::string id = open.GetId();
    std::string nonCanonical = id;
    nonCanonical.back() = nonCanonical.back() == 'A' ? 'B' : 'A';
    struct Case {
        std::string id;
        int64_t now;
        bool admitted;
    };
    const Case cases[] = {
        {id, kNow + 365 * 86400, true},
        {expiring.GetId(), kNow + 9, true},
        {expiring.GetId(), kNow + 10, false},
        {revoked.GetId(), kNow, false},
        {sharing::NewLinkId(), kNow, false},
        {"", kNow, false},
        {id.substr(1), kNow, false},
        {id + "A", kNow, false},
        {id + "==", kNow, false},
        {nonCanonical, kNow, false},
        {id.substr(0, 21) + "+", kNow, false},
        {"' OR '1'='1' --aaaaaaa", kNow, false},
        {sharing::NewSessionId(), kNow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Admit(c.id, "", c.now), c.admitted);
    }
    EXPECT_EQ(id.size(), 22u);
    EXPECT_NE(Create().GetId(), id);
}

TEST_F(LinkStoreTest, PasswordLinkNeedsALiveSessionUnderItsCurrentPassword) {
    ZEDA::LinkInfo link = Create("correct horse");
    ZEDA::LinkInfo other = Create("other");
    EXPECT_FALSE(Admit(link.GetId()));

    LoginResult wrong = Login(link.GetId(), "wrong horse");
    EXPECT_EQ(wrong.outcome, Outcome::Refused);
    EXPECT_EQ(wrong.delayMs, 250);
    EXPECT_TRUE(wrong.sessionId.empty());

    LoginResult right = Login(link.GetId(), "correct horse", "192.0.2.1", kNowMs + 250);
    ASSERT_EQ(right.outcome, Outcome::Success);
    EXPECT_TRUE(sharing::IsWellFormedSessionId(right.sessionId));
    EXPECT_EQ(right.sessionExpiresAt, kNow + 3600);
    EXPECT_TRUE(Admit(link.GetId(), right.sessionId, kNow + 3599));
    EXPECT_FALSE(Admit(link.GetId(), right.sessionId, kNow + 3600));
    EXPECT_FALSE(Admit(other.GetId(), right.sessionId));
    EXPECT_FALSE(Admit(link.GetId(), right.sessionId.substr(1)));
    EXPECT_FALSE(Admit(link.GetId(), sharing::NewSessionId()));

    std::string error;
    ASSERT_EQ(m_store->SetPassword(link.GetId(), "battery staple", error), Found::Yes) << error;
    EXPECT_FALSE(Admit(link.GetId(), right.sessionId));
    EXPECT_EQ(Login(link.GetId(), "correct horse", "192.0.2.9").outcome, Outcome::Refused);
    LoginResult renewed = Login(link.GetId(), "battery staple", "192.0.2.10");
    ASSERT_EQ(renewed.outcome, Outcome::Success);
    EXPECT_TRUE(Admit(link.GetId(), renewed.sessionId));

    ASSERT_EQ(m_store->Revoke(link.GetId(), error), Found::Yes);
    EXPECT_FALSE(Admit(link.GetId(), renewed.sessionId));
    EXPECT_EQ(Login(link.GetId(), "battery staple", "192.0.2.11").outcome, Outcome::Refused);
    EXPECT_EQ(m_store->SetPassword(sharing::NewLinkId(), "x", error), Found::No);
    EXPECT_EQ(m_store->Revoke("not an id", error), Found::No);
}

TEST_F(LinkStoreTest, FailedLoginsWaitLongerPerClientOnly) {
    ZEDA::LinkInfo link = Create("secret");
    const std::string id = link.GetId();
    int64_t now = kNowMs;
    const int64_t delays[] = {250, 500, 1000, 2000, 2000};
    for (int64_t expected : delays) {
        LoginResult failed = Login(id, "guess", "198.51.100.7", now);
        ASSERT_EQ(failed.outcome, Outcome::Refused);
        EXPECT_EQ(failed.delayMs, expected);
        // Within the delay not even the right password is tried.
        EXPECT_EQ(Login(id, "secret", "198.51.100.7", now + expected - 1).outcome, Outcome::Throttled);
        now += expected;
    }
    // Another visitor of the same link is not held up.
    EXPECT_EQ(Login(id, "secret", "203.0.113.5", now).outcome, Outcome::Success);
    // A success clears the client's record; its next failure starts over.
    EXPECT_EQ(Login(id, "secret", "198.51.100.7", now).outcome, Outcome::Success);
    EXPECT_EQ(Login(id, "guess", "198.51.100.7", now).delayMs, 250);

    // Refused admissions (the thumbnail path) are never counted.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(Admit(id, sharing::NewSessionId()));
    }
    EXPECT_EQ(Login(id, "guess", "192.0.2.77", now).delayMs, 250);
}

TEST_F(LinkStoreTest, PerLinkCapStopsFailedClientsButNotNewVisitors) {
    m_settings.loginFailuresPerLinkPerHour = 3;
    ZEDA::LinkInfo link = Create("secret");
    ZEDA::LinkInfo otherLink = Create("secret");
    const std::string id = link.GetId();
    for (const char* client : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        EXPECT_EQ(Login(id, "guess", client).outcome, Outcome::Refused);
    }
    const int64_t later = kNowMs + 60'000;
    EXPECT_EQ(Login(id, "secret", "10.0.0.1", later).outcome, Outcome::Throttled);
    EXPECT_EQ(Login(id, "secret", "10.0.0.4", later).outcome, Outcome::Success);
    EXPECT_EQ(Login(id, "guess", "10.0.0.5", later).outcome, Outcome::Refused);
    EXPECT_EQ(Login(id, "secret", "10.0.0.5", later + 60'000).outcome, Outcome::Throttled);
    EXPECT_EQ(Login(otherLink.GetId(), "secret", "10.0.0.1", later).outcome, Outcome::Success);
    // The cap is per hour.
    EXPECT_EQ(Login(id, "secret", "10.0.0.1", kNowMs + 3'600'001).outcome, Outcome::Success);
}

TEST_F(LinkStoreTest, UnusableLinksAreRefusedWithoutACount) {
    ZEDA::LinkInfo open = Create();
    EXPECT_EQ(Login(open.GetId(), "anything").outcome, Outcome::Success);
    EXPECT_TRUE(Login(open.GetId(), "anything").sessionId.empty());
    for (const std::string& id : {std::string(), std::string("short"), sharing::NewLinkId()}) {
        LoginResult result = Login(id, "x");
        EXPECT_EQ(result.outcome, Outcome::Refused);
        EXPECT_EQ(result.delayMs, 250);
    }
    EXPECT_NE(Dump().find("CREATE TABLE login_failures"), std::string::npos);
    EXPECT_EQ(Dump().find("INSERT INTO login_failures"), std::string::npos);
}

TEST_F(LinkStoreTest, TheDatabaseHoldsNoPasswordAndNoSessionIdInTheClear) {
    ZEDA::LinkInfo link = Create("correct horse battery");
    LoginResult login = Login(link.GetId(), "correct horse battery");
    ASSERT_EQ(login.outcome, Outcome::Success);
    std::string dump = Dump();
    ASSERT_NE(dump.find(link.GetId()), std::string::npos) << dump;
    EXPECT_NE(dump.find("$argon2id$"), std::string::npos);
    EXPECT_EQ(dump.find("correct horse battery"), std::string::npos);
    EXPECT_EQ(dump.find(login.sessionId), std::string::npos);
    // Nor in the raw files, write-ahead log included.
    for (const std::string& file : {m_path, m_path + "-wal"}) {
        std::ifstream raw(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(raw)), {});
        EXPECT_EQ(bytes.find("correct horse battery"), std::string::npos) << file;
        EXPECT_EQ(bytes.find(login.sessionId), std::string::npos) << file;
    }
}

TEST_F(LinkStoreTest, CheckAndGetLinkReadsTheConfiguredStore) {
    ZEDA::LinkInfo link = Create();
    cfg::Config config = cfg::DefaultConfig();
    config.dataDir = m_dir / "data";
    cfg::InstallConfig(config);
    ZEDA::LinkInfo info;
    EXPECT_TRUE(ZEDA::SharingLinkUtils::CheckAndGetLink(link.GetId(), "", info));
    EXPECT_EQ(info.GetOwner(), "alice");
    EXPECT_FALSE(ZEDA::SharingLinkUtils::CheckAndGetLink("", "", info));

    config.dataDir = m_dir / "elsewhere";
    cfg::InstallConfig(config);
    EXPECT_FALSE(ZEDA::SharingLinkUtils::CheckAndGetLink(link.GetId(), "", info));
    struct stat ignored {};
    EXPECT_NE(stat((m_dir / "elsewhere").c_str(), &ignored), 0);
    cfg::InstallConfig(cfg::DefaultConfig());
}

}  // namespace
