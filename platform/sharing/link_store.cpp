#include "link_store.h"

#include <syslog.h>

#include <cctype>

#include "login_throttle.h"
#include "platform/common/log_text.h"
#include "secrets.h"

namespace sharing {
namespace {

struct LinkRow {
    ZEDA::LinkInfo info;
    std::string passwordHash;
    int64_t passwordVersion = 0;
    int64_t ownerUid = -1;
    int64_t foldersGeneration = 0;
};

constexpr const char* kLinkColumns =
    "SELECT id, owner, path, created_at, expires_at, password_hash, password_version, revoked, owner_uid, "
    "(SELECT value FROM store_state WHERE name = 'folders_generation'), download FROM links";

LinkRow ReadRow(const Query& row) {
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
    link.ownerUid = row.Int(8);
    link.foldersGeneration = row.Int(9);
    link.info.SetAllowsDownload(row.Int(10) != 0);
    return link;
}

Status FindRow(Connection& db, const std::string& id, LinkRow& out) {
    std::unique_ptr<Query> select = db.Prepare(std::string(kLinkColumns) + " WHERE id = ?1");
    select->Bind(id);
    StepResult step = select->Step();
    if (step == StepResult::Row) {
        out = ReadRow(*select);
        return Status();
    }
    return step == StepResult::Done ? Status::NotFound() : Status::Failed(db.LastError());
}

bool Usable(const ZEDA::LinkInfo& link, int64_t now) {
    return !link.IsRevoked() && (link.GetExpiresAt() == 0 || now < link.GetExpiresAt());
}

bool EndSessions(Connection& db, const std::string& id) {
    return db.Prepare("DELETE FROM sessions WHERE link_id = ?1")->Bind(id).Run();
}

// Runs sql, an update of the link ?1, and ends the link's sessions, all or
// nothing: a session must not outlive the change that ends its right.
template <typename... Values>
Status UpdateLinkEndingSessions(Connection& db, const char* sql, const std::string& id, const Values&... values) {
    Transaction transaction(db);
    if (!transaction.Begun() || !db.Prepare(sql)->Bind(id, values...).Run()) {
        return Status::Failed(db.LastError());
    }
    if (db.ChangedRows() == 0) {
        return Status::NotFound();
    }
    if (!EndSessions(db, id) || !transaction.Commit()) {
        return Status::Failed(db.LastError());
    }
    return Status();
}

// Enough of the id to tell links apart in a log, not enough to use one.
std::string LogId(const std::string& id) {
    return id.substr(0, 6) + "...";
}

// The client address as the log may show it.
std::string LogClient(const std::string& client) {
    common::LogTextOptions options;
    options.maxBytes = 64;
    options.escapeSpaces = true;
    return client.empty() ? "-" : common::LogText(client, options);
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
    // A read-only connection cannot migrate: it takes a store at the
    // current version or none.
    if (mode == Database::Mode::ReadOnly) {
        return CheckSchema(*store->m_db, error) ? std::move(store) : nullptr;
    }
    int64_t migratedFrom = 0;
    if (!MigrateStore(*store->m_db, migratedFrom, error)) {
        return nullptr;
    }
    return store;
}

std::unique_ptr<LinkStore> LinkStore::OpenUrl(const std::string& url, std::string& error) {
    std::unique_ptr<Connection> db = OpenConnection(url, std::string(), OpenMode::ExistingOnly, error);
    if (!db || !CheckSchema(*db, error)) {
        return nullptr;
    }
    return std::unique_ptr<LinkStore>(new LinkStore(std::move(db)));
}

std::unique_ptr<LinkStore> LinkStore::OpenConfigured(const cfg::Config& config, OpenMode mode, std::string& error) {
    if (config.store.url.empty()) {
        return Open(config.DatabasePath(), mode, error);
    }
    return OpenUrl(config.store.url, error);
}

bool LinkStore::Migrate(const cfg::Config& config, int64_t& migratedFrom, std::string& error) {
    std::unique_ptr<Connection> db =
        OpenConnection(config.store.url, config.DatabasePath(), OpenMode::CreateIfMissing, error);
    return db && MigrateStore(*db, migratedFrom, error);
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
    std::unique_ptr<Query> insert = m_db->Prepare(
        "INSERT INTO links (id, owner, path, created_at, expires_at, password_hash, owner_uid, download) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    bool inserted =
        hash ? insert->Bind(out.GetId(), link.owner, link.path, now, link.expiresAt, *hash, link.ownerUid, download)
                   .Run()
             : insert->Bind(out.GetId(), link.owner, link.path, now, link.expiresAt, nullptr, link.ownerUid, download)
                   .Run();
    if (!inserted) {
        error = m_db->LastError();
    }
    return inserted;
}

Status LinkStore::Find(const std::string& id, ZEDA::LinkInfo& out) {
    LinkRecord record;
    Status found = Find(id, record);
    if (found.Ok()) {
        out = std::move(record.info);
    }
    return found;
}

Status LinkStore::Find(const std::string& id, LinkRecord& out) {
    if (!IsWellFormedLinkId(id)) {
        return Status::NotFound();
    }
    LinkRow row;
    Status found = FindRow(*m_db, id, row);
    if (found.Ok()) {
        out = LinkRecord{row.info, row.ownerUid, row.foldersGeneration};
    }
    return found;
}

bool LinkStore::List(std::vector<LinkRecord>& out, std::string& error) {
    const char* order = m_db->GetKind() == Connection::Kind::Postgres ? " ORDER BY created_at, seq"
                                                                        : " ORDER BY created_at, rowid";
    std::unique_ptr<Query> select = m_db->Prepare(std::string(kLinkColumns) + order);
    StepResult step;
    while ((step = select->Step()) == StepResult::Row) {
        LinkRow row = ReadRow(*select);
        out.push_back(LinkRecord{row.info, row.ownerUid, row.foldersGeneration});
    }
    if (step != StepResult::Done) {
        error = m_db->LastError();
        return false;
    }
    return true;
}

bool LinkStore::List(std::vector<ZEDA::LinkInfo>& out, std::string& error) {
    std::vector<LinkRecord> records;
    if (!List(records, error)) {
        return false;
    }
    for (LinkRecord& record : records) {
        out.push_back(std::move(record.info));
    }
    return true;
}

Status LinkStore::Revoke(const std::string& id) {
    if (!IsWellFormedLinkId(id)) {
        return Status::NotFound();
    }
    return UpdateLinkEndingSessions(*m_db, "UPDATE links SET revoked = 1 WHERE id = ?1", id);
}

Status LinkStore::SetPassword(const std::string& id, const std::string& password) {
    if (!IsWellFormedLinkId(id)) {
        return Status::NotFound();
    }
    std::optional<std::string> hash = HashPassword(password);
    if (!hash) {
        return Status::Failed("could not hash the password (out of memory)");
    }
    return UpdateLinkEndingSessions(
        *m_db, "UPDATE links SET password_hash = ?2, password_version = password_version + 1 WHERE id = ?1", id, *hash);
}

Status LinkStore::SetAllowsDownload(const std::string& id, bool allow) {
    if (!IsWellFormedLinkId(id)) {
        return Status::NotFound();
    }
    if (!m_db->Prepare("UPDATE links SET download = ?2 WHERE id = ?1")
             ->Bind(id, static_cast<int64_t>(allow ? 1 : 0))
             .Run()) {
        return Status::Failed(m_db->LastError());
    }
    return m_db->ChangedRows() == 0 ? Status::NotFound() : Status();
}

bool LinkStore::Admit(const std::string& id, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& out) {
    LinkRecord record;
    if (!Admit(id, sessionId, now, record)) {
        return false;
    }
    out = std::move(record.info);
    return true;
}

bool LinkStore::Admit(const std::string& id, const std::string& sessionId, int64_t now, LinkRecord& out) {
    return Examine(id, sessionId, now, out) == LinkState::Usable;
}

LinkState LinkStore::Examine(const std::string& id, const std::string& sessionId, int64_t now, LinkRecord& out) {
    if (!IsWellFormedLinkId(id)) {
        return LinkState::Unavailable;
    }
    LinkRow row;
    if (!FindRow(*m_db, id, row).Ok() || !Usable(row.info, now)) {
        return LinkState::Unavailable;
    }
    out = LinkRecord{row.info, row.ownerUid, row.foldersGeneration};
    if (row.info.HasPassword()) {
        if (!IsWellFormedSessionId(sessionId)) {
            return LinkState::NeedsPassword;
        }
        std::string hash = SessionIdHash(sessionId);
        std::unique_ptr<Query> session = m_db->Prepare(
            "SELECT expires_at FROM sessions WHERE id_hash = ?1 AND link_id = ?2 AND password_version = ?3 AND "
            "expires_at > ?4");
        session->Bind(Blob{hash.data(), hash.size()}, id, row.passwordVersion, now);
        if (session->Step() != StepResult::Row) {
            return LinkState::NeedsPassword;
        }
        out.sessionExpiresAt = session->Int(0);
    }
    return LinkState::Usable;
}

bool LinkStore::ChangeCounter(int64_t& counter) {
    if (m_db->GetKind() != Connection::Kind::Sqlite) {
        return false;
    }
    std::unique_ptr<Query> version = m_db->Prepare("PRAGMA data_version");
    if (version->Step() != StepResult::Row) {
        return false;
    }
    counter = version->Int(0);
    return true;
}

LoginResult LinkStore::Login(const std::string& id, const std::string& password, const std::string& client,
                             int64_t nowMs, const cfg::SharingSettings& settings) {
    using Outcome = LoginResult::Outcome;
    const int64_t now = nowMs / 1000;
    // Every refusal, checked or not, is answered after the same time, so
    // that its timing tells nothing of why.
    const int64_t refusedDelay = settings.loginFailureBaseDelayMs;
    LoginThrottle throttle(*m_db, settings, client);
    LinkRow row;
    {
        Transaction transaction(*m_db);
        if (!transaction.Begun()) {
            return Failed(Outcome::Error, 0, m_db->LastError());
        }
        Status found = IsWellFormedLinkId(id) ? FindRow(*m_db, id, row) : Status::NotFound();
        if (found.Code() == StatusCode::kFailed) {
            return Failed(Outcome::Error, 0, found.Message());
        }
        std::string error;
        LoginThrottle::Verdict verdict;
        if (!found.Ok() || !Usable(row.info, now)) {
            // Guessing ids costs a client what guessing passwords does.
            LoginThrottle::Failure failure;
            if (!throttle.ClientMayTry(nowMs, verdict, error) ||
                (verdict == LoginThrottle::Verdict::Try && !throttle.RecordFailure(nowMs, failure, error)) ||
                !transaction.Commit()) {
                return Failed(Outcome::Error, 0, error.empty() ? m_db->LastError() : error);
            }
            return Failed(verdict == LoginThrottle::Verdict::Try ? Outcome::Refused : Outcome::Throttled,
                          refusedDelay);
        }
        if (!row.info.HasPassword()) {
            LoginResult open;
            open.outcome = Outcome::Success;
            return open;
        }
        if (!throttle.Reserve(id, nowMs, verdict, error) || !transaction.Commit()) {
            return Failed(Outcome::Error, 0, error.empty() ? m_db->LastError() : error);
        }
        if (verdict != LoginThrottle::Verdict::Try) {
            return Failed(Outcome::Throttled, refusedDelay);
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
        if (!throttle.RecordFailure(nowMs, failure, error) || !transaction.Commit()) {
            return Failed(Outcome::Error, 0, error.empty() ? m_db->LastError() : error);
        }
        syslog(LOG_AUTH | LOG_WARNING, "sharing: failed login to link %s from %s, failure %lld, next try in %lld ms",
               LogId(id).c_str(), LogClient(client).c_str(), static_cast<long long>(failure.failures),
               static_cast<long long>(failure.delayMs));
        // Once per exhaustion, not once per refused guess: an attack must not
        // flood the log.
        if (throttle.SpentTheLast()) {
            syslog(LOG_AUTH | LOG_WARNING,
                   "sharing: link %s checked its %d wrong passwords of the hour; no login is tried until it refills",
                   LogId(id).c_str(), settings.loginFailuresPerLinkPerHour);
        }
        return Failed(Outcome::Refused, refusedDelay);
    }
    LoginResult result;
    result.outcome = Outcome::Success;
    result.sessionId = NewSessionId();
    result.sessionExpiresAt = now + settings.sessionTtlSeconds;
    std::string hash = SessionIdHash(result.sessionId);
    bool stored =
        m_db->Prepare("INSERT INTO sessions (id_hash, link_id, password_version, created_at, expires_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)")
            ->Bind(Blob{hash.data(), hash.size()}, id, row.passwordVersion, now, result.sessionExpiresAt)
            .Run() &&
        m_db->Prepare("DELETE FROM sessions WHERE expires_at <= ?1")->Bind(now).Run() &&
        throttle.RecordSuccess(id, nowMs, error) && transaction.Commit();
    if (!stored) {
        return Failed(Outcome::Error, 0, error.empty() ? m_db->LastError() : error);
    }
    return result;
}

}  // namespace sharing
