// One connection to the store, whichever database holds it: statements
// written once with the parameters ?1, ?2, ..., bound in order, and write
// transactions that one writer at a time holds. Every text that comes from
// outside goes in as a bound parameter, never into SQL text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sharing {

// ReadOnly: an existing store, never written through this connection (its
// descriptors are opened read-only).
enum class OpenMode { CreateIfMissing, ExistingOnly, ReadOnly };

struct Blob {
    const void* data;
    size_t size;
};

enum class StepResult { Row, Done, Error };

class Query {
public:
    virtual ~Query() = default;

    // Binds the parameters ?1, ?2, ... in order.
    template <typename... Values>
    Query& Bind(const Values&... values) {
        int index = 0;
        (BindValue(++index, values), ...);
        return *this;
    }

    virtual StepResult Step() = 0;
    // Step() until done: true when it ended without an error.
    bool Run();

    virtual int64_t Int(int column) const = 0;
    virtual std::string Text(int column) const = 0;
    virtual bool IsNull(int column) const = 0;

protected:
    virtual void BindInt(int index, int64_t value) = 0;
    virtual void BindText(int index, const std::string& value) = 0;
    virtual void BindBlob(int index, const Blob& value) = 0;
    virtual void BindNull(int index) = 0;

private:
    void BindValue(int index, int64_t value) { BindInt(index, value); }
    void BindValue(int index, int value) { BindInt(index, value); }
    void BindValue(int index, const std::string& value) { BindText(index, value); }
    void BindValue(int index, const char* value) { BindText(index, value); }
    void BindValue(int index, const Blob& value) { BindBlob(index, value); }
    void BindValue(int index, std::nullptr_t) { BindNull(index); }
};

class Connection {
public:
    enum class Kind { Sqlite, Postgres };

    virtual ~Connection() = default;

    virtual Kind GetKind() const = 0;
    // Where the store is, for messages: a file, or a server without its
    // password.
    virtual std::string Where() const = 0;

    // A statement; a failure to prepare shows at its first Step().
    virtual std::unique_ptr<Query> Prepare(const std::string& sql) = 0;
    // SQL text of the program's own, without parameters, one statement or
    // several.
    virtual bool Execute(const std::string& sql, std::string& error) = 0;

    // A write transaction: no other writer of the store runs until it ends.
    virtual bool BeginWrite() = 0;
    virtual bool Commit() = 0;
    virtual void Rollback() = 0;

    // Rows that the last statement inserted, changed or deleted.
    virtual int64_t ChangedRows() const = 0;
    virtual std::string LastError() const = 0;
    // True when the connection is lost for good and must be opened again.
    virtual bool Broken() const { return false; }

    // The schema version the store is at; 0 for an empty store.
    virtual bool ReadSchemaVersion(int64_t& version) = 0;
    // Inside the migration's transaction.
    virtual bool WriteSchemaVersion(int64_t version, std::string& error) = 0;
    // A check of the store's own structure; true with nothing to report.
    virtual bool CheckIntegrity(std::string& problem) = 0;
};

// BeginWrite on construction, Rollback on destruction unless Commit()
// succeeded.
class Transaction {
public:
    explicit Transaction(Connection& db) : m_db(db), m_begun(db.BeginWrite()) {}
    ~Transaction() {
        if (m_begun && !m_done) {
            m_db.Rollback();
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Begun() const { return m_begun; }
    bool Commit() {
        m_done = m_begun && m_db.Commit();
        return m_done;
    }

private:
    Connection& m_db;
    bool m_begun = false;
    bool m_done = false;
};

// The store a configuration names: the PostgreSQL server of [store] url,
// else the SQLite file under the data directory.
std::unique_ptr<Connection> OpenConnection(const std::string& storeUrl, const std::string& sqlitePath, OpenMode mode,
                                           std::string& error);

}  // namespace sharing
