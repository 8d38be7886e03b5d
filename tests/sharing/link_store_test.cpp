#include "platform/sharing/link_store.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/sharing_link_utils.h"
#include "platform/common/client_group.h"
#include "platform/sharing/admission.h"
#include "platform/sharing/login_throttle.h"
#include "platform/sharing/postgres_db.h"
#include "platform/sharing/secrets.h"
#include "platform/sharing/store_access.h"
#include "tests/support/postgres_server.h"
#include "tests/webfm/test_support.h"

namespace {

using sharing::LinkStore;
using sharing::LoginResult;
using Outcome = sharing::LoginResult::Outcome;
using test_support::ScratchDir;

constexpr int64_t kNow = 1'900'000'000;  // seconds
constexpr int64_t kNowMs = kNow * 1000;

enum class Backend { Sqlite, Postgres };

void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::Sqlite ? "SQLite file" : "PostgreSQL server");
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// One server for the whole run, started by the first test that needs it;
// every test starts on an empty schema.
test_support::PostgresServer& SharedPostgres() {
    static test_support::PostgresServer server;
    return server;
}

class StoreFixture : public ::testing::Test {
protected:
    virtual Backend GetBackend() const { return Backend::Sqlite; }

    void SetUp() override {
        m_settings.sessionTtlSeconds = 3600;
        m_settings.loginFailureBaseDelayMs = 250;
        m_settings.loginFailureMaxDelayMs = 2000;
        m_settings.loginFailuresPerLinkPerHour = 200;
        m_config = cfg::DefaultConfig();
        m_config.dataDir = m_dir / "data";
        if (GetBackend() == Backend::Postgres) {
            test_support::PostgresServer& server = SharedPostgres();
            ASSERT_TRUE(server.Ready()) << server.Error();
            m_config.store.url = server.Url();
            std::string error;
            auto db = sharing::OpenConnection(m_config.store.url, "", sharing::OpenMode::ExistingOnly, error);
            ASSERT_NE(db, nullptr) << error;
            ASSERT_TRUE(db->Execute("DROP SCHEMA public CASCADE; CREATE SCHEMA public", error)) << error;
            int64_t from = 0;
            ASSERT_TRUE(LinkStore::Migrate(m_config, from, error)) << error;
        }
        m_store = Open();
        ASSERT_NE(m_store, nullptr);
    }
    std::unique_ptr<LinkStore> Open() {
        std::string error;
        auto store = GetBackend() == Backend::Sqlite
                         ? LinkStore::Open(m_path, sharing::Database::Mode::CreateIfMissing, error)
                         : LinkStore::OpenUrl(m_config.store.url, error);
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
    cfg::Config m_config;
    cfg::SharingSettings m_settings;
    std::unique_ptr<LinkStore> m_store;
};

// What the SQLite file itself shows.
class LinkStoreTest : public StoreFixture {};

// What both stores must do alike: every case runs against a SQLite file and
// a real PostgreSQL server.
class BothStores : public StoreFixture, public ::testing::WithParamInterface<Backend> {
protected:
    Backend GetBackend() const override { return GetParam(); }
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
        auto version = db->Prepare("PRAGMA user_version");
        ASSERT_EQ(version->Step(), sharing::StepResult::Row);
        EXPECT_EQ(version->Int(0), sharing::kSchemaVersion);
        auto journal = db->Prepare("PRAGMA journal_mode");
        ASSERT_EQ(journal->Step(), sharing::StepResult::Row);
        EXPECT_EQ(journal->Text(0), "wal");
        auto tables = db->Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
        ASSERT_EQ(tables->Step(), sharing::StepResult::Row);
        EXPECT_EQ(tables->Int(0), 7);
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

// The store is its owner's alone, unless the data folder belongs to a group
// of its own: then that group's too, and still nobody else's.
TEST_F(LinkStoreTest, TheStoreIsSharedOnlyWithTheDataFoldersOwnGroup) {
    if (!test_support::RunningAsRoot()) {
        GTEST_SKIP() << "needs root to give the folder to another group";
    }
    const group* service = getgrnam("nogroup");  // a group of its own, as a service account's is
    ASSERT_NE(service, nullptr);
    const gid_t gid = service->gr_gid;
    const std::string folder = m_dir.MakeDir("grouped", 0750);
    ASSERT_EQ(chown(folder.c_str(), 0, gid), 0);
    std::string error;
    ASSERT_NE(LinkStore::Open(folder + "/links.sqlite", sharing::Database::Mode::CreateIfMissing, error), nullptr)
        << error;
    struct stat info {};
    ASSERT_EQ(stat((folder + "/links.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, gid);
    ASSERT_EQ(stat(m_path.c_str(), &info), 0);  // a folder of root's group
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A process that keeps the store open (a request worker) and opens it again
// for one call (a login) must keep its locks: otherwise another process,
// closing its own connection, takes the store for unused, removes its
// write-ahead log, and the first connection reads a log that is gone.
// A file of the first schema, as the previous release wrote it: its links
// are bound to the accounts their owners' names have at the migration.
TEST_F(LinkStoreTest, AFileOfTheFirstSchemaIsMigratedWithItsLinksBoundToTheirOwners) {
    const std::string old = m_dir / "old.sqlite";
    const std::string schema =
        "CREATE TABLE links (id TEXT PRIMARY KEY, owner TEXT NOT NULL, path TEXT NOT NULL, created_at INTEGER NOT "
        "NULL, expires_at INTEGER NOT NULL DEFAULT 0, password_hash TEXT, password_version INTEGER NOT NULL DEFAULT "
        "0, revoked INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE sessions (id_hash BLOB PRIMARY KEY, link_id TEXT NOT NULL REFERENCES links (id) ON DELETE "
        "CASCADE, password_version INTEGER NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);"
        "CREATE TABLE login_failures (link_id TEXT NOT NULL, client TEXT NOT NULL, failures INTEGER NOT NULL, "
        "last_failure_ms INTEGER NOT NULL, blocked_until_ms INTEGER NOT NULL, PRIMARY KEY (link_id, client));"
        "CREATE TABLE link_failures (link_id TEXT PRIMARY KEY, window_start_ms INTEGER NOT NULL, failures INTEGER "
        "NOT NULL);"
        "INSERT INTO links (id, owner, path, created_at) VALUES ('" + std::string(22, 'A') + "', 'root', '/p', 1), "
        "('" + std::string(22, 'B') + "', 'no-such-user-zz', '/p', 2);"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(test_support::RunProgram({"sqlite3", old, schema}), 0);
    std::string error;
    auto store = LinkStore::Open(old, sharing::Database::Mode::ExistingOnly, error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<sharing::LinkRecord> links;
    ASSERT_TRUE(store->List(links, error)) << error;
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].ownerUid, 0);
    EXPECT_EQ(links[1].ownerUid, -1);
    EXPECT_TRUE(links[0].info.AllowsDownload());
    std::vector<cfg::SharedFolder> folders;
    int64_t generation = -1;
    ASSERT_TRUE(store->ReadFolders(folders, generation, error)) << error;
    EXPECT_TRUE(folders.empty());
    EXPECT_EQ(generation, 0);
}

TEST_P(BothStores, ASchemaItDoesNotKnowIsRefusedWithOneLine) {
    std::string error;
    ASSERT_TRUE(m_store->Db().WriteSchemaVersion(sharing::kSchemaVersion + 1, error)) << error;
    m_store.reset();
    EXPECT_EQ(LinkStore::OpenConfigured(m_config, sharing::OpenMode::ExistingOnly, error), nullptr);
    const std::string expected = "written by a newer program (schema " + std::to_string(sharing::kSchemaVersion + 1) +
                                 ", this one knows " + std::to_string(sharing::kSchemaVersion) + ")";
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    int64_t from = 0;
    EXPECT_FALSE(LinkStore::Migrate(m_config, from, error));
    EXPECT_NE(error.find("newer program"), std::string::npos) << error;
}

// A store written before links had a download switch keeps its links, and
// they still allow downloads, as they did; the switch is then the link's own.
TEST_P(BothStores, AStoreFromBeforeTheDownloadSwitchKeepsDownloadsAllowed) {
    const ZEDA::LinkInfo before = Create("secret");
    std::string error;
    ASSERT_TRUE(m_store->Db().Execute("ALTER TABLE links DROP COLUMN download; DROP TABLE client_failures; "
                                      "DROP TABLE link_budget",
                                      error))
        << error;
    ASSERT_TRUE(m_store->Db().WriteSchemaVersion(2, error)) << error;
    m_store.reset();
    int64_t from = 0;
    ASSERT_TRUE(LinkStore::Migrate(m_config, from, error)) << error;
    EXPECT_EQ(from, 2);
    m_store = Open();
    ASSERT_NE(m_store, nullptr);

    ZEDA::LinkInfo link;
    ASSERT_EQ(m_store->Find(before.GetId(), link).Code(), sharing::StatusCode::kOk);
    EXPECT_TRUE(link.AllowsDownload());
    EXPECT_TRUE(link.HasPassword());
    const LoginResult login = Login(before.GetId(), "secret");
    ASSERT_EQ(login.outcome, Outcome::Success) << login.error;

    // Off and on again, and the visitor's session lives on through both.
    for (bool allow : {false, true}) {
        EXPECT_EQ(m_store->SetAllowsDownload(before.GetId(), allow).Code(), sharing::StatusCode::kOk);
        ASSERT_TRUE(m_store->Admit(before.GetId(), login.sessionId, kNow, link));
        EXPECT_EQ(link.AllowsDownload(), allow);
    }
    EXPECT_EQ(m_store->SetAllowsDownload(std::string(22, 'Z'), false).Code(), sharing::StatusCode::kNotFound);
    EXPECT_EQ(m_store->SetAllowsDownload("not an id", false).Code(), sharing::StatusCode::kNotFound);

    sharing::NewLink thumbnailsOnly;
    thumbnailsOnly.owner = "alice";
    thumbnailsOnly.path = "/photos/trip";
    thumbnailsOnly.allowDownload = false;
    ZEDA::LinkInfo created;
    ASSERT_TRUE(m_store->Create(thumbnailsOnly, kNow, created, error)) << error;
    EXPECT_FALSE(created.AllowsDownload());
    std::vector<ZEDA::LinkInfo> links;
    ASSERT_TRUE(m_store->List(links, error)) << error;
    ASSERT_EQ(links.size(), 2u);
    EXPECT_TRUE(links[0].AllowsDownload());
    EXPECT_FALSE(links[1].AllowsDownload());
}

// Several servers share a PostgreSQL store: none changes its schema on its
// own; the operator's store migrate does, once.
TEST(PostgresStore, AnOlderSchemaWaitsForStoreMigrate) {
    test_support::PostgresServer& server = SharedPostgres();
    ASSERT_TRUE(server.Ready()) << server.Error();
    cfg::Config config = cfg::DefaultConfig();
    // The server trusts every local client; the password is there to be
    // kept out of messages.
    config.store.url = "postgresql://zeda:hunter2@127.0.0.1:" + std::to_string(server.Port()) + "/postgres";
    std::string error;
    auto db = sharing::OpenConnection(config.store.url, "", sharing::OpenMode::ExistingOnly, error);
    ASSERT_NE(db, nullptr) << error;
    ASSERT_TRUE(db->Execute("DROP SCHEMA public CASCADE; CREATE SCHEMA public", error)) << error;
    EXPECT_EQ(LinkStore::OpenUrl(config.store.url, error), nullptr);
    EXPECT_NE(error.find("schema 0, this program needs " + std::to_string(sharing::kSchemaVersion) +
                         "; run zeda-webapi store migrate"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_NE(error.find("postgresql://zeda@127.0.0.1:"), std::string::npos) << error;
    int64_t from = -1;
    ASSERT_TRUE(LinkStore::Migrate(config, from, error)) << error;
    EXPECT_EQ(from, 0);
    ASSERT_TRUE(LinkStore::Migrate(config, from, error)) << error;
    EXPECT_EQ(from, sharing::kSchemaVersion);
    EXPECT_NE(LinkStore::OpenUrl(config.store.url, error), nullptr) << error;
}

TEST(PostgresStore, MessagesShowTheUrlWithoutItsPassword) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://zeda@db/zeda", "postgresql://zeda@db/zeda"},
        {"postgresql://zeda:s3cret@db:5432/zeda", "postgresql://zeda@db:5432/zeda"},
        {"postgresql://zeda:p@ss:w@rd@db/zeda", "postgresql://zeda@db/zeda"},
        {"postgresql://db/zeda?user=zeda&password=s3cret", "postgresql://db/zeda?user=zeda&"},
        {"postgresql://db/zeda?password=s3cret&sslmode=require", "postgresql://db/zeda?sslmode=require"},
        {"postgresql://[::1]:5432/zeda", "postgresql://[::1]:5432/zeda"},
        // libpq takes user:password up to an '@' before the first '/', a '?'
        // or '#' in the password included; one written with a '/' in it is
        // the operator's password all the same.
        {"postgresql://zeda:s3c?ret@db/zeda", "postgresql://zeda@db/zeda"},
        {"postgresql://zeda:s3c#ret@db:5432/zeda?sslmode=require", "postgresql://zeda@db:5432/zeda?sslmode=require"},
        {"postgresql://zeda:s3c/ret@db/zeda", "postgresql://zeda@db/zeda"},
        {"postgresql://db:5432/zeda?user=zeda@corp", "postgresql://db:5432/zeda?user=zeda@corp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sharing::UrlWithoutPassword(c.url), c.shown);
    }
}

// libpq quotes what it cannot read of a URL, the password or the whole URL
// among it: the message of a store that does not open shows neither.
TEST(PostgresStore, AUrlLibpqCannotReadShowsNoPasswordInItsMessage) {
    const char* urls[] = {
        "postgresql://zeda:hunter%zz2@127.0.0.1:1/zeda",
        "postgresql://zeda@127.0.0.1:1/zeda?password=hunter%zz2",
        "postgresql://zeda:hunter2@[127.0.0.1:1/zeda",
        "postgresql://zeda:hunter/2@127.0.0.1:1/zeda",
        "postgresql://zeda:2@hunter@127.0.0.1:1/zeda",
    };
    for (const char* url : urls) {
        std::string error;
        EXPECT_EQ(sharing::OpenConnection(url, "", sharing::OpenMode::ExistingOnly, error), nullptr) << url;
        EXPECT_FALSE(error.empty()) << url;
        EXPECT_EQ(error.find("hunter"), std::string::npos) << error;
    }
}

// A serving process keeps its connection: when the database server is
// restarted under it, the next request is admitted on a new one.
TEST(PostgresStore, AKeptAdmissionComesBackWithTheServer) {
    test_support::PostgresServer server;
    ASSERT_TRUE(server.Ready()) << server.Error();
    cfg::Config config = cfg::DefaultConfig();
    config.store.url = server.Url();
    std::string error;
    int64_t from = 0;
    ASSERT_TRUE(LinkStore::Migrate(config, from, error)) << error;
    auto store = LinkStore::OpenUrl(config.store.url, error);
    ASSERT_NE(store, nullptr) << error;
    const std::string owner = getpwuid(getuid())->pw_name;
    ASSERT_EQ(store->AddFolder({"photos", "/srv/photos", {{owner, cfg::Access::ReadOnly}}}).Code(),
              sharing::StatusCode::kOk);
    ZEDA::LinkInfo link;
    ASSERT_TRUE(store->Create({owner, "/photos", 0, "", getuid()}, kNow, link, error)) << error;
    store.reset();
    cfg::InstallConfig(config);

    sharing::LinkAdmission admission;
    ZEDA::LinkInfo info;
    cfg::SharedFolder folder;
    EXPECT_TRUE(admission.Admit(link.GetId(), "", kNow, info, folder));
    server.Stop();
    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_TRUE(admission.Admit(link.GetId(), "", kNow, info, folder)) << "the first request after the restart";
    // While the server is down, nothing is admitted, and it is tried again
    // at most once a second.
    server.Stop();
    EXPECT_FALSE(admission.Admit(link.GetId(), "", kNow, info, folder));
    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_FALSE(admission.Admit(link.GetId(), "", kNow, info, folder)) << "tried again within the second";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(admission.Admit(link.GetId(), "", kNow, info, folder));
    EXPECT_EQ(folder.directory, "/srv/photos");
    cfg::InstallConfig(cfg::DefaultConfig());
}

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

// Commands started together on a store that does not exist yet (the first
// one makes it, takes in the file's folders): each of them opens it.
TEST(SqliteStore, CommandsStartedTogetherOnANewStoreAllOpenIt) {
    ScratchDir dir;
    constexpr int kRounds = 10;
    constexpr int kCommands = 8;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> commands;
        for (int i = 0; i < kCommands; ++i) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(go[1]);
                char byte;
                (void)!read(go[0], &byte, 1);
                cfg::Config config = cfg::DefaultConfig();
                config.dataDir = dir / ("data" + std::to_string(round));
                config.folders = {{"pics", dir.Path(), {}}};
                cfg::InstallConfig(config);
                std::ostringstream said;
                std::string error;
                const bool opened = sharing::OpenStoreForCommand(said, error) != nullptr;
                if (!opened) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                }
                _exit(opened ? 0 : 1);
            }
            commands.push_back(child);
        }
        close(go[0]);
        close(go[1]);  // all start at once
        for (pid_t child : commands) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
    }
    EXPECT_EQ(failed, 0) << "of " << kRounds * kCommands;
}

TEST_P(BothStores, AdmitsOnlyExistingUnrevokedUnexpiredLinks) {
    ZEDA::LinkInfo open = Create();
    ZEDA::LinkInfo expiring = Create("", kNow + 10);
    ZEDA::LinkInfo revoked = Create();
    std::string error;
    ASSERT_EQ(m_store->Revoke(revoked.GetId()).Code(), sharing::StatusCode::kOk);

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

TEST_P(BothStores, PasswordLinkNeedsALiveSessionUnderItsCurrentPassword) {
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
    ASSERT_EQ(m_store->SetPassword(link.GetId(), "battery staple").Code(), sharing::StatusCode::kOk);
    EXPECT_FALSE(Admit(link.GetId(), right.sessionId));
    EXPECT_EQ(Login(link.GetId(), "correct horse", "192.0.2.9").outcome, Outcome::Refused);
    LoginResult renewed = Login(link.GetId(), "battery staple", "192.0.2.10");
    ASSERT_EQ(renewed.outcome, Outcome::Success);
    EXPECT_TRUE(Admit(link.GetId(), renewed.sessionId));

    ASSERT_EQ(m_store->Revoke(link.GetId()).Code(), sharing::StatusCode::kOk);
    EXPECT_FALSE(Admit(link.GetId(), renewed.sessionId));
    EXPECT_EQ(Login(link.GetId(), "battery staple", "192.0.2.11").outcome, Outcome::Refused);
    EXPECT_EQ(m_store->SetPassword(sharing::NewLinkId(), "x").Code(), sharing::StatusCode::kNotFound);
    EXPECT_EQ(m_store->Revoke("not an id").Code(), sharing::StatusCode::kNotFound);
}

TEST(ClientGroup, CountsIPv4WholeAndIPv6By64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, client] : cases) {
        EXPECT_EQ(common::ClientGroup(address), client) << address;
    }
}

TEST_P(BothStores, AClientBacksOffAfterAFewFailuresOnAnyLinkOrId) {
    ZEDA::LinkInfo link = Create("secret password");
    ZEDA::LinkInfo other = Create("secret password");
    const std::string id = link.GetId();
    int64_t now = kNowMs;
    // Three slips cost nothing: the same client may try again at once.
    for (int i = 0; i < 3; ++i) {
        LoginResult failed = Login(id, "guess", "198.51.100.7", now);
        ASSERT_EQ(failed.outcome, Outcome::Refused);
        EXPECT_EQ(failed.delayMs, 250) << "every refusal is answered after the same time";
    }
    const int64_t delays[] = {250, 500, 1000, 2000, 2000};
    for (int64_t expected : delays) {
        ASSERT_EQ(Login(id, "guess", "198.51.100.7", now).outcome, Outcome::Refused);
        // Within the delay not even the right password is tried, on any link.
        LoginResult held = Login(other.GetId(), "secret password", "198.51.100.7", now + expected - 1);
        EXPECT_EQ(held.outcome, Outcome::Throttled);
        EXPECT_EQ(held.delayMs, 250);
        now += expected;
    }
    // Another visitor of the same link is not held up; a success clears the
    // client's record.
    EXPECT_EQ(Login(id, "secret password", "203.0.113.5", now).outcome, Outcome::Success);
    EXPECT_EQ(Login(id, "secret password", "198.51.100.7", now).outcome, Outcome::Success);

    // Ids that name no usable link count like wrong passwords, and the
    // addresses of one IPv6 /64 are one client.
    const std::string bogus[] = {sharing::NewLinkId(), "short", sharing::NewLinkId()};
    const std::string addresses[] = {"2001:db8:5:6::1", "2001:db8:5:6::2", "2001:db8:5:6:ffff::3"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Login(bogus[i], "x", addresses[i], now).outcome, Outcome::Refused);
    }
    EXPECT_EQ(Login(id, "guess", "2001:db8:5:6::4", now).outcome, Outcome::Refused);
    EXPECT_EQ(Login(id, "secret password", "2001:db8:5:6::5", now).outcome, Outcome::Throttled);
    EXPECT_EQ(Login(sharing::NewLinkId(), "x", "2001:db8:5:6::5", now).outcome, Outcome::Throttled);
    EXPECT_EQ(Login(id, "secret password", "2001:db8:5:7::1", now).outcome, Outcome::Success)
        << "the next /64 is another client";

    // Refused admissions (the thumbnail path) are never counted.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(Admit(id, sharing::NewSessionId()));
    }
    EXPECT_EQ(Login(id, "secret password", "192.0.2.77", now).outcome, Outcome::Success);
}

// Tries of one client whose passwords are being checked at the same time
// (each hash runs outside the store's transactions) each count against it:
// a burst is held to the free failures and the one that brings a delay.
TEST_P(BothStores, TriesCheckedAtOnceEachCountAgainstTheClient) {
    ZEDA::LinkInfo link = Create("secret password");
    std::vector<std::unique_ptr<sharing::LoginThrottle>> checking;
    int tried = 0;
    for (int i = 0; i < 12; ++i) {
        auto throttle = std::make_unique<sharing::LoginThrottle>(m_store->Db(), m_settings, "198.51.100.9");
        sharing::Transaction transaction(m_store->Db());
        ASSERT_TRUE(transaction.Begun());
        sharing::LoginThrottle::Verdict verdict{};
        std::string error;
        ASSERT_TRUE(throttle->Reserve(link.GetId(), kNowMs, verdict, error)) << error;
        ASSERT_TRUE(transaction.Commit());
        if (verdict == sharing::LoginThrottle::Verdict::Try) {
            ++tried;
            checking.push_back(std::move(throttle));
        } else {
            EXPECT_EQ(verdict, sharing::LoginThrottle::Verdict::WaitClient);
        }
    }
    EXPECT_EQ(tried, 4);
    // Their failures, as they come back, are the ones already counted.
    for (auto& throttle : checking) {
        sharing::Transaction transaction(m_store->Db());
        sharing::LoginThrottle::Failure failure;
        std::string error;
        ASSERT_TRUE(throttle->RecordFailure(kNowMs + 10, failure, error)) << error;
        ASSERT_TRUE(transaction.Commit());
        EXPECT_EQ(failure.failures, 4);
    }
    EXPECT_EQ(Login(link.GetId(), "secret password", "198.51.100.9", kNowMs + 10 + 249).outcome, Outcome::Throttled);
    EXPECT_EQ(Login(link.GetId(), "secret password", "198.51.100.9", kNowMs + 10 + 250).outcome, Outcome::Success);
}

TEST_P(BothStores, ALinksBudgetOfGuessesHoldsAgainstAnyNumberOfClients) {
    m_settings.loginFailuresPerLinkPerHour = 3;  // one guess back every 20 minutes
    ZEDA::LinkInfo link = Create("secret password");
    ZEDA::LinkInfo otherLink = Create("secret password");
    const std::string id = link.GetId();
    int tried = 0;
    for (int i = 1; i <= 40; ++i) {
        LoginResult result = Login(id, "guess", "10.0.0." + std::to_string(i));
        EXPECT_EQ(result.delayMs, 250);
        tried += result.outcome == Outcome::Refused;
    }
    EXPECT_EQ(tried, 3);
    // While the budget is spent nobody is tried, the right password
    // included; a visitor who logged in before keeps the session, and other
    // links are untouched.
    EXPECT_EQ(Login(id, "secret password", "10.1.0.1").outcome, Outcome::Throttled);
    EXPECT_EQ(Login(otherLink.GetId(), "secret password", "10.0.0.1").outcome, Outcome::Success);

    // The budget refills evenly: one guess per 20 minutes.
    const int64_t refill = 20 * 60'000;
    EXPECT_EQ(Login(id, "secret password", "10.1.0.2", kNowMs + refill - 1000).outcome, Outcome::Throttled);
    EXPECT_EQ(Login(id, "secret password", "10.1.0.3", kNowMs + refill).outcome, Outcome::Success);
    // The right password gives its guess back: visitors who know it spend
    // nothing of the budget.
    EXPECT_EQ(Login(id, "secret password", "10.1.0.4", kNowMs + refill).outcome, Outcome::Success);
    EXPECT_EQ(Login(id, "guess", "10.1.0.5", kNowMs + refill).outcome, Outcome::Refused);
    EXPECT_EQ(Login(id, "secret password", "10.1.0.6", kNowMs + refill).outcome, Outcome::Throttled);
    // An hour after the last guess the whole budget is back.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(Login(id, "guess", "10.2.0." + std::to_string(i), kNowMs + refill + 3'600'000).outcome,
                  Outcome::Refused);
    }

    // The check that takes a link's last guess says so (for the one log
    // line of an exhausted budget); the ones before it do not.
    using Verdict = sharing::LoginThrottle::Verdict;
    const std::string fresh = Create("secret password").GetId();
    sharing::LoginThrottle throttle(m_store->Db(), m_settings, "10.9.0.1");
    std::string error;
    const bool lastOfThree[] = {false, false, true};
    for (bool last : lastOfThree) {
        Verdict verdict = Verdict::WaitClient;
        ASSERT_TRUE(throttle.Reserve(fresh, kNowMs, verdict, error)) << error;
        EXPECT_EQ(verdict, Verdict::Try);
        EXPECT_EQ(throttle.SpentTheLast(), last);
    }
    Verdict verdict = Verdict::Try;
    ASSERT_TRUE(throttle.Reserve(fresh, kNowMs, verdict, error)) << error;
    EXPECT_EQ(verdict, Verdict::LinkSpent);
}

TEST_F(LinkStoreTest, UnusableLinksAreRefusedAfterTheSameTime) {
    ZEDA::LinkInfo open = Create();
    EXPECT_EQ(Login(open.GetId(), "anything").outcome, Outcome::Success);
    EXPECT_TRUE(Login(open.GetId(), "anything").sessionId.empty());
    ZEDA::LinkInfo expired = Create("secret password", kNow - 1);
    for (const std::string& id : {std::string(), std::string("short"), sharing::NewLinkId(), expired.GetId()}) {
        LoginResult result = Login(id, "secret password", "192.0.2.50");
        EXPECT_EQ(result.outcome, Outcome::Refused);
        EXPECT_EQ(result.delayMs, 250);
    }
    EXPECT_EQ(Dump().find("INSERT INTO link_budget"), std::string::npos) << "no link's budget was spent";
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

// The running user stands for an owner here: admission only compares the
// account the link was made for with the one its owner's name has now.
class AdmissionTest : public BothStores {
protected:
    void SetUp() override {
        BothStores::SetUp();
        m_owner = getpwuid(getuid())->pw_name;
        std::string error;
        ASSERT_EQ(m_store->AddFolder({"photos", m_dir.MakeDir("photos"), {{m_owner, cfg::Access::ReadOnly}}}).Code(),
                  sharing::StatusCode::kOk)
            << error;
        cfg::InstallConfig(m_config);
    }
    void TearDown() override { cfg::InstallConfig(cfg::DefaultConfig()); }

    ZEDA::LinkInfo CreateFor(const std::string& path, int64_t uid) {
        sharing::NewLink link{m_owner, path, 0, "", uid};
        ZEDA::LinkInfo created;
        std::string error;
        EXPECT_TRUE(m_store->Create(link, kNow, created, error)) << error;
        return created;
    }

    std::string m_owner;
};

TEST_P(AdmissionTest, CheckAndGetLinkReadsTheConfiguredStore) {
    ZEDA::LinkInfo link = CreateFor("/photos/trip", getuid());
    ZEDA::LinkInfo info;
    EXPECT_TRUE(ZEDA::SharingLinkUtils::CheckAndGetLink(link.GetId(), "", info));
    EXPECT_EQ(info.GetOwner(), m_owner);
    // The process's one shared folder is now the link's, from the store.
    ASSERT_EQ(cfg::CurrentConfig().folders.size(), 1u);
    EXPECT_EQ(cfg::CurrentConfig().folders[0].directory, m_dir / "photos");
    EXPECT_FALSE(ZEDA::SharingLinkUtils::CheckAndGetLink("", "", info));

    if (GetParam() == Backend::Sqlite) {
        cfg::Config config = cfg::DefaultConfig();
        config.dataDir = m_dir / "elsewhere";
        cfg::InstallConfig(config);
        EXPECT_FALSE(ZEDA::SharingLinkUtils::CheckAndGetLink(link.GetId(), "", info));
        struct stat ignored {};
        EXPECT_NE(stat((m_dir / "elsewhere").c_str(), &ignored), 0);
    }
}

// One admission kept open, as a serving process keeps it, sees every change
// that another connection (the operator's command) makes, at its next call.
TEST_P(AdmissionTest, AKeptAdmissionSeesFolderGrantAndOwnerChangesAtOnce) {
    ZEDA::LinkInfo good = CreateFor("/photos/trip", getuid());
    ZEDA::LinkInfo replaced = CreateFor("/photos/trip", getuid() + 4242);
    ZEDA::LinkInfo unbound = CreateFor("/photos/trip", -1);
    ZEDA::LinkInfo elsewhere = CreateFor("/films", getuid());
    sharing::LinkAdmission admission;
    auto admits = [&](const ZEDA::LinkInfo& link) {
        ZEDA::LinkInfo info;
        cfg::SharedFolder folder;
        bool admitted = admission.Admit(link.GetId(), "", kNow, info, folder);
        EXPECT_TRUE(!admitted || folder.name == "photos");
        return admitted;
    };
    EXPECT_TRUE(admits(good));
    EXPECT_FALSE(admits(replaced));
    EXPECT_FALSE(admits(unbound));
    EXPECT_FALSE(admits(elsewhere));

    std::unique_ptr<LinkStore> command = Open();
    std::string error;
    ASSERT_EQ(command->SetGrant("photos", m_owner, cfg::Access::None).Code(), sharing::StatusCode::kOk);
    EXPECT_FALSE(admits(good));
    ASSERT_EQ(command->SetGrant("photos", m_owner, cfg::Access::ReadWrite).Code(), sharing::StatusCode::kOk);
    EXPECT_TRUE(admits(good));
    ASSERT_EQ(command->RemoveFolder("photos").Code(), sharing::StatusCode::kOk);
    EXPECT_FALSE(admits(good));
    ASSERT_EQ(command->AddFolder({"films", m_dir.MakeDir("films"), {{m_owner, cfg::Access::ReadOnly}}}).Code(),
              sharing::StatusCode::kOk);
    ZEDA::LinkInfo info;
    cfg::SharedFolder folder;
    EXPECT_TRUE(admission.Admit(elsewhere.GetId(), "", kNow, info, folder));
    EXPECT_EQ(folder.directory, m_dir / "films");
    EXPECT_EQ(folder.AccessOf(m_owner), cfg::Access::ReadOnly);
}

// A front's admission reads the store's change counter seldom; a link it
// refused because its folder or grant was gone is admitted again at the next
// call once the operator gives them back, however recently the counter was read.
TEST_P(AdmissionTest, AFrontsAdmissionAdmitsALinkAgainAtOnceWhenItsFolderOrGrantComesBack) {
    sharing::LinkAdmission admission(sharing::Database::Mode::ExistingOnly, std::chrono::hours(1));
    ZEDA::LinkInfo link;
    auto admits = [&] {
        ZEDA::LinkInfo info;
        cfg::SharedFolder folder;
        return admission.Admit(link.GetId(), "", kNow, info, folder);
    };
    std::unique_ptr<LinkStore> command = Open();
    const std::string photos = m_dir / "photos";
    struct Change {
        const char* what;
        std::function<sharing::Status()> takeAway;
        std::function<sharing::Status()> giveBack;
    };
    const Change changes[] = {
        {"grant", [&] { return command->SetGrant("photos", m_owner, cfg::Access::None); },
         [&] { return command->SetGrant("photos", m_owner, cfg::Access::ReadOnly); }},
        {"folder", [&] { return command->RemoveFolder("photos"); },
         [&] { return command->AddFolder({"photos", photos, {{m_owner, cfg::Access::ReadOnly}}}); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        link = CreateFor("/photos/trip", getuid());  // one this admission has not admitted yet
        ASSERT_EQ(change.takeAway().Code(), sharing::StatusCode::kOk);
        EXPECT_FALSE(admits());
        ASSERT_EQ(change.giveBack().Code(), sharing::StatusCode::kOk);
        EXPECT_TRUE(admits());
        EXPECT_TRUE(admits());
    }
}

// An admission remembered from the call before is not believed past a
// change of the store or the end its clock sets.
TEST_P(AdmissionTest, AKeptAdmissionRefusesARevokedLinkOrAnEndedSessionAtItsNextCall) {
    auto create = [&](int64_t expiresAt, const std::string& password) {
        sharing::NewLink link{m_owner, "/photos/trip", expiresAt, password, getuid()};
        ZEDA::LinkInfo created;
        std::string error;
        EXPECT_TRUE(m_store->Create(link, kNow, created, error)) << error;
        return created.GetId();
    };
    const std::string open = create(0, "");
    const std::string expiring = create(kNow + 100, "");
    const std::string guarded = create(0, "correct horse");
    LoginResult login = Login(guarded, "correct horse");
    ASSERT_EQ(login.outcome, Outcome::Success);
    sharing::LinkAdmission admission;
    auto admits = [&](const std::string& id, const std::string& session = "", int64_t now = kNow) {
        ZEDA::LinkInfo info;
        cfg::SharedFolder folder;
        return admission.Admit(id, session, now, info, folder);
    };
    for (int call = 0; call < 2; ++call) {
        EXPECT_TRUE(admits(open));
        EXPECT_TRUE(admits(expiring, "", kNow + 99));
        EXPECT_TRUE(admits(guarded, login.sessionId, kNow + 3599));
    }
    EXPECT_FALSE(admits(expiring, "", kNow + 100));
    EXPECT_FALSE(admits(guarded, login.sessionId, kNow + 3600));
    EXPECT_FALSE(admits(guarded, sharing::NewSessionId()));

    std::unique_ptr<LinkStore> command = Open();
    ASSERT_EQ(command->Revoke(open).Code(), sharing::StatusCode::kOk);
    EXPECT_FALSE(admits(open));
    EXPECT_TRUE(admits(guarded, login.sessionId));
    ASSERT_EQ(command->SetPassword(guarded, "battery staple").Code(), sharing::StatusCode::kOk);
    EXPECT_FALSE(admits(guarded, login.sessionId));
}

INSTANTIATE_TEST_SUITE_P(, BothStores, ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);
INSTANTIATE_TEST_SUITE_P(, AdmissionTest, ::testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
