// A thin owner layer over SQLite: one connection, prepared statements with
// bound parameters, transactions. Every text that comes from outside goes in
// as a bound parameter, never into SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sharing {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

struct Blob {
    const void* data;
    size_t size;
};

class Statement {
public:
    // Check Valid() (or the first Step()) for a statement that did not prepare.
    Statement(sqlite3* db, const char* sql);

    bool Valid() const { return m_statement != nullptr; }

    // Binds the parameters ?1, ?2, ... in order.
    template <typename... Values>
    Statement& Bind(const Values&... values) {
        int index = 0;
        (BindOne(++index, values), ...);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    // Step() until done: true when it ended with SQLITE_DONE.
    bool Run();

    int64_t Int(int column) const;
    std::string Text(int column) const;
    bool IsNull(int column) const;

private:
    void BindOne(int index, int64_t value);
    void BindOne(int index, int value) { BindOne(index, static_cast<int64_t>(value)); }
    void BindOne(int index, const std::string& value);
    void BindOne(int index, const Blob& value);
    void BindOne(int index, std::nullptr_t);

    std::unique_ptr<sqlite3_stmt, StatementFinalizer> m_statement;
    bool m_bindFailed = false;
};

class Database {
public:
    // ReadOnly: an existing store, never written through this connection
    // (its descriptors are opened read-only).
    enum class Mode { CreateIfMissing, ExistingOnly, ReadOnly };

    // Opens the file in WAL mode with a busy timeout and foreign keys on.
    // A file that the call creates is readable by its owner alone.
    static std::unique_ptr<Database> Open(const std::string& path, Mode mode, std::string& error);

    sqlite3* Handle() const { return m_db.get(); }
    Statement Prepare(const char* sql) const { return Statement(m_db.get(), sql); }
    // SQL text of the program's own, without parameters.
    bool Execute(const char* sql, std::string& error) const;
    // The message with the extended result code, which tells one I/O
    // failure from another.
    std::string LastError() const {
        return std::string(sqlite3_errmsg(m_db.get())) + " (" + std::to_string(sqlite3_extended_errcode(m_db.get())) +
               ")";
    }

private:
    explicit Database(sqlite3* db) : m_db(db) {}
    std::unique_ptr<sqlite3, SqliteCloser> m_db;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless
// Commit() succeeded.
class Transaction {
public:
    explicit Transaction(const Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Begun() const { return m_begun; }
    bool Commit();

private:
    const Database& m_db;
    bool m_begun = false;
    bool m_done = false;
};

}  // namespace sharing
