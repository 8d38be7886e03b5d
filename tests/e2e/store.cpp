/*
 * Reads and changes the link store directly through SQLite, beside the server that uses the same
 * file. Each public function opens its own connection, prepares one statement, runs it and
 * releases both on return, so no state or lock outlasts a call. A failed open or prepare arrives
 * as a null pointer, which the caller turns into its own failure value.
 */
#include "store.h"

#include <sqlite3.h>

#include <memory>

namespace e2e {
namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using DatabasePtr = std::unique_ptr<sqlite3, CloseDatabase>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

DatabasePtr Open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite may hand back a handle even when opening fails, so it is owned before the result is
    // checked and gets closed either way.
    DatabasePtr db(raw);
    if (opened != SQLITE_OK) {
        return nullptr;
    }
    // The server writes to the same file while the suite runs.
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

StatementPtr Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    // On an SQL error raw stays null; the callers test for that instead of the return code.
    sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    return StatementPtr(raw);
}

}  // namespace

bool SetLinkExpiry(const std::string& database, const std::string& link, int64_t expiresAt, std::string& error) {
    // The connection is declared before the statement so that it is destroyed after it:
    // sqlite3_close refuses while a statement is still open. Without the create flag, a missing
    // file is an error rather than a new empty database.
    DatabasePtr db = Open(database, SQLITE_OPEN_READWRITE);
    StatementPtr update = db ? Prepare(db.get(), "UPDATE links SET expires_at = ?1 WHERE id = ?2") : nullptr;
    if (!update) {
        error = "cannot open or prepare on " + database + (db ? std::string(": ") + sqlite3_errmsg(db.get()) : "");
        return false;
    }
    sqlite3_bind_int64(update.get(), 1, expiresAt);
    sqlite3_bind_text(update.get(), 2, link.c_str(), -1, SQLITE_TRANSIENT);
    // An UPDATE that matches no row also ends in SQLITE_DONE; only the change count reveals an
    // unknown link.
    if (sqlite3_step(update.get()) != SQLITE_DONE || sqlite3_changes(db.get()) != 1) {
        error = "no link " + link + " updated: " + sqlite3_errmsg(db.get());
        return false;
    }
    return true;
}

int64_t LoginBlockedUntilMs(const std::string& database, const std::string& client) {
    DatabasePtr db = Open(database, SQLITE_OPEN_READONLY);
    // MAX over no rows is NULL, which COALESCE turns into 0. The query therefore yields a row even
    // for an unknown client, and -1 is left for failures.
    StatementPtr select =
        db ? Prepare(db.get(), "SELECT COALESCE(MAX(blocked_until_ms), 0) FROM client_failures WHERE client = ?1")
           : nullptr;
    if (!select) {
        return -1;
    }
    sqlite3_bind_text(select.get(), 1, client.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(select.get()) == SQLITE_ROW ? sqlite3_column_int64(select.get(), 0) : -1;
}

int64_t CountedClients(const std::string& database, const std::string& pattern) {
    DatabasePtr db = Open(database, SQLITE_OPEN_READONLY);
    StatementPtr select =
        db ? Prepare(db.get(), "SELECT COUNT(*) FROM client_failures WHERE client LIKE ?1") : nullptr;
    if (!select) {
        return -1;
    }
    sqlite3_bind_text(select.get(), 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(select.get()) == SQLITE_ROW ? sqlite3_column_int64(select.get(), 0) : -1;
}

}  // namespace e2e
