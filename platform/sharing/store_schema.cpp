#include "store_schema.h"

#include <pwd.h>

#include <memory>
#include <vector>

namespace sharing {
namespace {

// A step from one version to the next. The SQL is the same for both
// databases where their dialects agree; postgres is set where they do not.
// after, when set, runs in the same transaction once the SQL has.
struct Migration {
    const char* sqlite;
    const char* postgres;
    bool (*after)(Connection& db, std::string& error);
};

// Links made before they carried their owner's uid are bound to the account
// that has the name now; an owner without an account keeps -1, which no
// account matches.
bool BindOwnersToTheirUids(Connection& db, std::string& error) {
    std::unique_ptr<Query> owners = db.Prepare("SELECT DISTINCT owner FROM links");
    std::vector<std::string> names;
    StepResult step;
    while ((step = owners->Step()) == StepResult::Row) {
        names.push_back(owners->Text(0));
    }
    if (step != StepResult::Done) {
        error = db.LastError();
        return false;
    }
    for (const std::string& name : names) {
        const passwd* user = getpwnam(name.c_str());
        if (user != nullptr &&
            !db.Prepare("UPDATE links SET owner_uid = ?1 WHERE owner = ?2")
                 ->Bind(static_cast<int64_t>(user->pw_uid), name)
                 .Run()) {
            error = db.LastError();
            return false;
        }
    }
    return true;
}

const Migration kMigrations[] = {
    // 0 -> 1: links, their sessions and the login throttle's counters.
    {"CREATE TABLE links ("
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
     // PostgreSQL's INTEGER is 32 bits; seq orders links made in the same
     // second, as SQLite's rowid does.
     "CREATE TABLE links ("
     "  id TEXT PRIMARY KEY,"
     "  owner TEXT NOT NULL,"
     "  path TEXT NOT NULL,"
     "  created_at BIGINT NOT NULL,"
     "  expires_at BIGINT NOT NULL DEFAULT 0,"
     "  password_hash TEXT,"
     "  password_version BIGINT NOT NULL DEFAULT 0,"
     "  revoked BIGINT NOT NULL DEFAULT 0,"
     "  seq BIGSERIAL"
     ");"
     "CREATE TABLE sessions ("
     "  id_hash BYTEA PRIMARY KEY,"
     "  link_id TEXT NOT NULL REFERENCES links (id) ON DELETE CASCADE,"
     "  password_version BIGINT NOT NULL,"
     "  created_at BIGINT NOT NULL,"
     "  expires_at BIGINT NOT NULL"
     ");"
     "CREATE INDEX sessions_by_link ON sessions (link_id);"
     "CREATE TABLE login_failures ("
     "  link_id TEXT NOT NULL,"
     "  client TEXT NOT NULL,"
     "  failures BIGINT NOT NULL,"
     "  last_failure_ms BIGINT NOT NULL,"
     "  blocked_until_ms BIGINT NOT NULL,"
     "  PRIMARY KEY (link_id, client)"
     ");"
     "CREATE TABLE link_failures ("
     "  link_id TEXT PRIMARY KEY,"
     "  window_start_ms BIGINT NOT NULL,"
     "  failures BIGINT NOT NULL"
     ");",
     nullptr},
    // 1 -> 2: shared folders and their grants; links bound to the owner's
    // uid; a counter that every change of folders or grants moves, so that
    // admission sees a change with the link it reads anyway.
    {"CREATE TABLE folders ("
     "  name TEXT PRIMARY KEY,"
     "  directory TEXT NOT NULL"
     ");"
     "CREATE TABLE grants ("
     "  folder TEXT NOT NULL REFERENCES folders (name) ON DELETE CASCADE,"
     "  user_name TEXT NOT NULL,"
     "  access TEXT NOT NULL,"  // "ro" or "rw"
     "  PRIMARY KEY (folder, user_name)"
     ");"
     "CREATE TABLE store_state ("
     "  name TEXT PRIMARY KEY,"
     "  value BIGINT NOT NULL"
     ");"
     "INSERT INTO store_state (name, value) VALUES ('folders_generation', 0), ('folders_imported', 0);"
     "ALTER TABLE links ADD COLUMN owner_uid BIGINT NOT NULL DEFAULT -1;",
     nullptr, BindOwnersToTheirUids},
    // 2 -> 3: whether visitors may download originals and folder archives;
    // links made before could, so they still can.
    {"ALTER TABLE links ADD COLUMN download BIGINT NOT NULL DEFAULT 1;", nullptr, nullptr},
    // 3 -> 4: failures counted per client (an IPv4 address, an IPv6 /64)
    // across links, and each link's budget of checked guesses as the time
    // by which what it spent is refilled.
    {"DROP TABLE IF EXISTS login_failures;"
     "DROP TABLE IF EXISTS link_failures;"
     "CREATE TABLE client_failures ("
     "  client TEXT PRIMARY KEY,"
     "  failures BIGINT NOT NULL,"
     "  last_failure_ms BIGINT NOT NULL,"
     "  blocked_until_ms BIGINT NOT NULL"
     ");"
     "CREATE TABLE link_budget ("
     "  link_id TEXT PRIMARY KEY,"
     "  spent_until_ms BIGINT NOT NULL"
     ");",
     nullptr, nullptr},
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion, "one migration per version");

std::string NewerSchema(const Connection& db, int64_t version) {
    return db.Where() + ": written by a newer program (schema " + std::to_string(version) + ", this one knows " +
           std::to_string(kSchemaVersion) + "); run the newer zeda-webapi, or restore a backup made for this one";
}

}  // namespace

bool MigrateStore(Connection& db, int64_t& migratedFrom, std::string& error) {
    migratedFrom = kSchemaVersion;
    int64_t current = 0;
    // A current store is only read, so that requests do not queue for the
    // write lock.
    if (!db.ReadSchemaVersion(current)) {
        error = db.Where() + ": " + db.LastError();
        return false;
    }
    if (current == kSchemaVersion) {
        return true;
    }
    Transaction transaction(db);
    if (!transaction.Begun() || !db.ReadSchemaVersion(current)) {
        error = db.Where() + ": " + db.LastError();
        return false;
    }
    if (current > kSchemaVersion) {
        error = NewerSchema(db, current);
        return false;
    }
    const bool postgres = db.GetKind() == Connection::Kind::Postgres;
    for (int64_t step = current; step < kSchemaVersion; ++step) {
        const Migration& migration = kMigrations[step];
        const char* sql = postgres && migration.postgres != nullptr ? migration.postgres : migration.sqlite;
        if (!db.Execute(sql, error) || (migration.after != nullptr && !migration.after(db, error))) {
            error = db.Where() + ": migration to schema " + std::to_string(step + 1) + " failed: " + error;
            return false;
        }
    }
    if (!db.WriteSchemaVersion(kSchemaVersion, error) || !transaction.Commit()) {
        error = db.Where() + ": " + (error.empty() ? db.LastError() : error);
        return false;
    }
    migratedFrom = current;
    return true;
}

bool CheckSchema(Connection& db, std::string& error) {
    int64_t current = 0;
    if (!db.ReadSchemaVersion(current)) {
        error = db.Where() + ": " + db.LastError();
        return false;
    }
    if (current > kSchemaVersion) {
        error = NewerSchema(db, current);
        return false;
    }
    if (current < kSchemaVersion) {
        error = db.Where() + ": schema " + std::to_string(current) + ", this program needs " +
                std::to_string(kSchemaVersion) + "; run zeda-webapi store migrate";
        return false;
    }
    return true;
}

}  // namespace sharing
