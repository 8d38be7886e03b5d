#include "link_store.h"

#include <syslog.h>

#include <cctype>

#include "login_throttle.h"
#include "secrets.h"

namespace sharing {
namespace {

// migrations[i] takes a store from schema version i to i + 1.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE links ("
    "  id TEXT PRIMARY KEY,"
    "  owner TEXT NOT NULL,"
    "  path TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  expires_at INTEGER NOT NULL DEFAULT 0,"  // 0: never
    "  password_hash TEXT,"                     // Argon2id text; NULL: no password
    "  password_version INTEGER NOT NULL DEFAULT 0,"
    "  revoked INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE TABLE sessions ("
    "  id_hash BLOB PRIMARY KEY,"  // BLAKE2b-256 of the id the visitor holds
    "  link_id TEXT NOT NULL REFERENCES links (id) ON DELETE CASCADE,"
    "  password_version INTEGER NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  expires_at INTEGER NOT NULL"
    ");"
    "CREATE INDEX sessions_by_link ON sessions (link_id);"
    "CREATE TABLE login_failures ("
    "  link_id TEXT NOT NULL,"
    "  client TEXT NOT NULL,"
    "  failures INTEGER NOT NULL,"
    "  last_failure_ms INTEGER NOT NULL,"
    "  blocked_until_ms INTEGER NOT NULL,"
    "  PRIMARY KEY (link_id, client)"
    ");"
    "CREATE TABLE link_failures ("
    "  link_id TEXT PRIMARY KEY,"
    "  window_start_ms INTEGER NOT NULL,"
    "  failures INTEGER NOT NULL"
    ");",
    // 1 -> 2: whether visitors may download originals; links made before
    // could, so they still can.
    "ALTER TABLE links ADD COLUMN download INTEGER NOT NULL DEFAULT 1;",
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion, "one migration per version");

struct LinkRow {
    ZEDA::LinkInfo info;
    std::string passwordHash;
    int64_t passwordVersion = 0;
};

constexpr const char* kLinkColumns =
    "SELECT id, owner, path, created_at, expires_at, password_hash, password_version, revoked, download FROM links";

LinkRow ReadRow(const Statement& row) {
    LinkRow link;
    link.info.SetId(row.Text(0));
    link.info.SetOwner(row.Text(1));
    link.info.SetFilePath(row.Text(2));
    link.info.SetCreatedAt(row.Int(3));
    link.info.SetExpiresAt(row.Int(4));
    link.info.SetHasPassword(!row.IsNull(5));
    link.passwordHash = row.IsNull(5) ? std::string() : row.Text(5);
    link.passwordVersion = row.Int(6);
    link.info.SetRevoked(row.Int(7) != 0);
    link.info.SetAllowsDownload(row.Int(8) != 0);
    return link;
}

Found FindRow(const Database& db, const std::string& id, LinkRow& out) {
    Statement select = db.Prepare((std::string(kLinkColumns) + " WHERE id = ?1").c_str());
    select.Bind(id);
    int step = select.Step();
    if (step == SQLITE_ROW) {
        out = ReadRow(select);
        return Found::Yes;
    }
    return step == SQLITE_DONE ? Found::No : Found::Error;
}

bool Usable(const ZEDA::LinkInfo& link, int64_t now) {
    return !link.IsRevoked() && (link.GetExpiresAt() == 0 || now < link.GetExpiresAt());
}

bool EndSessions(const Database& db, const std::string& id) {
    return db.Prepare("DELETE FROM sessions WHERE link_id = ?1").Bind(id).Run();
}

// Runs sql, an update of the link ?1, and ends the link's sessions, all or
// nothing: a session must not outlive the change that ends its right.
template <typename... Values>
Found UpdateLinkEndingSessions(const Database& db, std::string& error, const char* sql, const std::string& id,
                               const Values&... values) {
    Transaction transaction(db);
    Statement update = db.Prepare(sql);
    if (!transaction.Begun() || !update.Bind(id, values...).Run()) {
        error = db.LastError();
        return Found::Error;
    }
    if (sqlite3_changes(db.Handle()) == 0) {
        return Found::No;
    }
    if (!EndSessions(db, id) || !transaction.Commit()) {
        error = db.LastError();
        return Found::Error;
    }
    return Found::Yes;
}

// Enough of the id to tell links apart in a log, not enough to use one.
std::string LogId(const std::string& id) {
    return id.substr(0, 6) + "...";
}

// The client address as the log may show it: no control characters.
std::string LogClient(const std::string& client) {
    std::string out;
    for (unsigned char c : client.substr(0, 64)) {
        out += std::isprint(c) ? static_cast<char>(c) : '?';
    }
    return out.empty() ? "-" : out;
}

LoginResult Failed(LoginResult::Outcome outcome, int64_t delayMs = 0, std::string error = std::string()) {
    LoginResult result;
    result.outcome = outcome;
    result.delayMs = delayMs;
    result.error = std::move(error);
    return result;
}

}  // namespace

std::unique_ptr<LinkStore> LinkStore::Open(const std::string& path, Database::Mode mode, std::string& error) {
    std::unique_ptr<Database> db = Database::Open(path, mode, error);
    if (!db) {
        return nullptr;
    }
    std::unique_ptr<LinkStore> store(new LinkStore(std::move(db)));
    if (!store->Migrate(error)) {
        error = path + ": " + error;
        return nullptr;
    }
    return store;
}

namespace {

bool ReadSchemaVersion(const Database& db, int64_t& version) {
    Statement select = db.Prepare("PRAGMA user_version");
    if (select.Step() != SQLITE_ROW) {
        return false;
    }
    version = select.Int(0);
    return true;
}

std::string NewerSchema(int64_t version) {
    return "written by a newer program (schema " + std::to_string(version) + ", this one knows " +
           std::to_string(kSchemaVersion) + ")";
}

}  // namespace

bool LinkStore::Migrate(std::string& error) {
    // Every request opens the store: a current one is only read, so that
    // requests do not queue for the write lock.
    int64_t current = 0;
    if (!ReadSchemaVersion(*m_db, current)) {
        error = m_db->LastError();
        return false;
    }
    if (current >= kSchemaVersion) {
        if (current > kSchemaVersion) {
            error = NewerSchema(current);
        }
        return current == kSchemaVersion;
    }
    Transaction transaction(*m_db);
    if (!transaction.Begun() || !ReadSchemaVersion(*m_db, current)) {
        error = m_db->LastError();
        return false;
    }
    if (current > kSchemaVersion) {
        error = NewerSchema(current);
        return false;
    }
    for (int64_t step = current; step < kSchemaVersion; ++step) {
        if (!m_db->Execute(kMigrations[step], error)) {
            return false;
        }
    }
    // PRAGMA takes no bound parameter; the value is this program's constant.
    std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (!m_db->Execute(setVersion.c_str(), error)) {
        return false;
    }
    if (!transaction.Commit()) {
        error = m_db->LastError();
        return false;
    }
    return true;
}

bool LinkStore::Create(const NewLink& link, int64_t now, ZEDA::LinkInfo& out, std::string& error) {
    std::optional<std::string> hash;
    if (!link.password.empty() && !(hash = HashPassword(link.password))) {
        error = "could not hash the password (out of memory)";
        return false;
    }
    out = ZEDA::LinkInfo();
    out.SetId(NewLinkId());
    out.SetOwner(link.owner);
    out.SetFilePath(link.path);
    out.SetCreatedAt(now);
    out.SetExpiresAt(link.expiresAt);
    out.SetHasPassword(hash.has_value());
    out.SetAllowsDownload(link.allowDownload);
    const int64_t download = link.allowDownload ? 1 : 0;
    Statement insert = m_db->Prepare(
        "INSERT INTO links (id, owner, path, created_at, expires_at, password_hash, download) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    bool inserted = hash ? insert.Bind(out.GetId(), link.owner, link.path, now, link.expiresAt, *hash, download).Run()
                         : insert.Bind(out.GetId(), link.owner, link.path, now, link.expiresAt, nullptr, download).Run();
    if (!inserted) {
        error = m_db->LastError();
    }
    return inserted;
}

Found LinkStore::Find(const std::string& id, ZEDA::LinkInfo& out, std::string& error) {
    if (!IsWellFormedLinkId(id)) {
        return Found::No;
    }
    LinkRow row;
    Found found = FindRow(*m_db, id, row);
    if (found == Found::Yes) {
        out = row.info;
    } else if (found == Found::Error) {
        error = m_db->LastError();
    }
    return found;
}

bool LinkStore::List(std::vector<ZEDA::LinkInfo>& out, std::string& error) {
    Statement select = m_db->Prepare((std::string(kLinkColumns) + " ORDER BY created_at, rowid").c_str());
    int step;
    while ((step = select.Step()) == SQLITE_ROW) {
        out.push_back(ReadRow(select).info);
    }
    if (step != SQLITE_DONE) {
        error = m_db->LastError();
        return false;
    }
    return true;
}

Found LinkStore::Revoke(const std::string& id, std::string& error) {
    if (!IsWellFormedLinkId(id)) {
        return Found::No;
    }
    return UpdateLinkEndingSessions(*m_db, error, "UPDATE links SET revoked = 1 WHERE id = ?1", id);
}

Found LinkStore::SetPassword(const std::string& id, const std::string& password, std::string& error) {
    if (!IsWellFormedLinkId(id)) {
        return Found::No;
    }
    std::optional<std::string> hash = HashPassword(password);
    if (!hash) {
        error = "could not hash the password (out of memory)";
        return Found::Error;
    }
    return UpdateLinkEndingSessions(
        *m_db, error, "UPDATE links SET password_hash = ?2, password_version = password_version + 1 WHERE id = ?1", id,
        *hash);
}

Found LinkStore::SetAllowsDownload(const std::string& id, bool allow, std::string& error) {
    if (!IsWellFormedLinkId(id)) {
        return Found::No;
    }
    Statement update = m_db->Prepare("UPDATE links SET download = ?2 WHERE id = ?1");
    if (!update.Bind(id, static_cast<int64_t>(allow ? 1 : 0)).Run()) {
        error = m_db->LastError();
        return Found::Error;
    }
    return sqlite3_changes(m_db->Handle()) == 0 ? Found::No : Found::Yes;
}

bool LinkStore::Admit(const std::string& id, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& out) {
    return Examine(id, sessionId, now, out) == LinkState::Usable;
}

LinkState LinkStore::Examine(const std::string& id, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& out) {
    if (!IsWellFormedLinkId(id)) {
        return LinkState::Unavailable;
    }
    LinkRow row;
    if (FindRow(*m_db, id, row) != Found::Yes || !Usable(row.info, now)) {
        return LinkState::Unavailable;
    }
    if (row.info.HasPassword()) {
        if (!IsWellFormedSessionId(sessionId)) {
            return LinkState::NeedsPassword;
        }
        std::string hash = SessionIdHash(sessionId);
        Statement session = m_db->Prepare(
            "SELECT 1 FROM sessions WHERE id_hash = ?1 AND link_id = ?2 AND password_version = ?3 AND expires_at > ?4");
        session.Bind(Blob{hash.data(), hash.size()}, id, row.passwordVersion, now);
        if (session.Step() != SQLITE_ROW) {
            return LinkState::NeedsPassword;
        }
    }
    out = row.info;
    return LinkState::Usable;
}

LoginResult LinkStore::Login(const std::string& id, const std::string& password, const std::string& client,
                             int64_t nowMs, const cfg::SharingSettings& settings) {
    using Outcome = LoginResult::Outcome;
    const int64_t now = nowMs / 1000;
    // No link to count against: refused after the first delay, so that a
    // wrong id costs what a wrong password costs.
    const int64_t refusedDelay = settings.loginFailureBaseDelayMs;
    if (!IsWellFormedLinkId(id)) {
        return Failed(Outcome::Refused, refusedDelay);
    }
    LoginThrottle throttle(*m_db, settings);
    LinkRow row;
    {
        Transaction transaction(*m_db);
        if (!transaction.Begun()) {
            return Failed(Outcome::Error, 0, m_db->LastError());
        }
        Found found = FindRow(*m_db, id, row);
        if (found == Found::Error) {
            return Failed(Outcome::Error, 0, m_db->LastError());
        }
        if (found == Found::No || !Usable(row.info, now)) {
            return Failed(Outcome::Refused, refusedDelay);
        }
        if (!row.info.HasPassword()) {
            LoginResult open;
            open.outcome = Outcome::Success;
            return open;
        }
        LoginThrottle::Verdict verdict;
        std::string error;
        if (!throttle.Reserve(id, client, nowMs, verdict, error) || !transaction.Commit()) {
            return Failed(Outcome::Error, 0, error.empty() ? m_db->LastError() : error);
        }
        if (verdict != LoginThrottle::Verdict::Try) {
            return Failed(Outcome::Throttled);
        }
    }
    // The slow hash runs outside any transaction, so that it holds no lock.
    bool matches = PasswordMatches(row.passwordHash, password);

    Transaction transaction(*m_db);
    std::string error;
    if (!transaction.Begun()) {
        return Failed(Outcome::Error, 0, m_db->LastError());
    }
    if (!matches) {
        LoginThrottle::Failure failure;
        if (!throttle.RecordFailure(id, client, nowMs, failure, error) || !transaction.Commit()) {
            return Failed(Outcome::Error, 0, error.empty() ? m_db->LastError() : error);
        }
        syslog(LOG_AUTH | LOG_WARNING, "sharing: failed login to link %s from %s, failure %lld, next try in %lld ms",
               LogId(id).c_str(), LogClient(client).c_str(), static_cast<long long>(failure.failures),
               static_cast<long long>(failure.delayMs));
        if (failure.capReached) {
            syslog(LOG_AUTH | LOG_WARNING,
                   "sharing: link %s had %d failed logins within an hour; clients that failed wait for the hour",
                   LogId(id).c_str(), settings.loginFailuresPerLinkPerHour);
        }
        return Failed(Outcome::Refused, failure.delayMs);
    }
    LoginResult result;
    result.outcome = Outcome::Success;
    result.sessionId = NewSessionId();
    result.sessionExpiresAt = now + settings.sessionTtlSeconds;
    std::string hash = SessionIdHash(result.sessionId);
    bool stored =
        m_db->Prepare("INSERT INTO sessions (id_hash, link_id, password_version, created_at, expires_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)")
            .Bind(Blob{hash.data(), hash.size()}, id, row.passwordVersion, now, result.sessionExpiresAt)
            .Run() &&
        m_db->Prepare("DELETE FROM sessions WHERE expires_at <= ?1").Bind(now).Run() &&
        throttle.RecordSuccess(id, client, error) && transaction.Commit();
    if (!stored) {
        return Failed(Outcome::Error, 0, error.empty() ? m_db->LastError() : error);
    }
    return result;
}

}  // namespace sharing
