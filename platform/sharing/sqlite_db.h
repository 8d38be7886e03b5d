// The store in one SQLite file: the embedded default.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/common/released_by.h"
#include "store_connection.h"

namespace sharing {


// Statements kept prepared for a connection's life, by their text: a
// server admits every request with the same few, and preparing one costs
// more than running it. Bounded, since nothing stops a caller from making
// texts of its own.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // A statement of sql, ready to bind; nullptr when it does not prepare.
    sqlite3_stmt* Take(sqlite3* db, const std::string& sql);
    // Back, reset and unbound, for the next Take (finalized when the cache
    // is full).
    void Give(const std::string& sql, sqlite3_stmt* statement);

private:
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>> m_idle;
};

class SqliteQuery : public Query {
public:
    SqliteQuery(sqlite3* db, const std::string& sql, std::shared_ptr<StatementCache> cache);
    ~SqliteQuery() override;
    SqliteQuery(const SqliteQuery&) = delete;
    SqliteQuery& operator=(const SqliteQuery&) = delete;

    StepResult Step() override;
    int64_t Int(int column) const override;
    std::string Text(int column) const override;
    bool IsNull(int column) const override;

protected:
    void BindInt(int index, int64_t value) override;
    void BindText(int index, const std::string& value) override;
    void BindBlob(int index, const Blob& value) override;
    void BindNull(int index) override;

private:
    std::shared_ptr<StatementCache> m_cache;
    std::string m_sql;
    sqlite3_stmt* m_statement = nullptr;  // the cache's, lent for this query's life
    bool m_bindFailed = false;
};

class Database : public Connection {
public:
    using Mode = OpenMode;

    // Opens the file in WAL mode with a busy timeout and foreign keys on.
    // A file that the call creates is readable by its owner alone.
    static std::unique_ptr<Database> Open(const std::string& path, Mode mode, std::string& error);

    Kind GetKind() const override { return Kind::Sqlite; }
    std::string Where() const override { return m_path; }
    std::unique_ptr<Query> Prepare(const std::string& sql) override;
    bool Execute(const std::string& sql, std::string& error) override;
    // BEGIN IMMEDIATE: SQLite takes the write lock at once.
    bool BeginWrite() override;
    bool Commit() override;
    void Rollback() override;
    int64_t ChangedRows() const override { return sqlite3_changes(m_db.get()); }
    // The message with the extended result code, which tells one I/O
    // failure from another.
    std::string LastError() const override;
    bool ReadSchemaVersion(int64_t& version) override;
    bool WriteSchemaVersion(int64_t version, std::string& error) override;
    bool CheckIntegrity(std::string& problem) override;

    sqlite3* Handle() const { return m_db.get(); }

private:
    Database(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}
    bool UseWriteAheadLog();
    std::unique_ptr<sqlite3, common::ReleasedBy<sqlite3_close_v2>> m_db;
    std::string m_path;
    // After m_db: its statements are finalized before the connection closes.
    std::shared_ptr<StatementCache> m_statements = std::make_shared<StatementCache>();
};

}  // namespace sharing
