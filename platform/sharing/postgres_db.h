// The store on a PostgreSQL server, shared by several servers.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/released_by.h"
#include "store_connection.h"

namespace sharing {

using PgResult = std::unique_ptr<PGresult, common::ReleasedBy<PQclear>>;

class PostgresDatabase;

// Runs at its first Step(), as a statement the connection prepared once.
class PostgresQuery : public Query {
public:
    PostgresQuery(PostgresDatabase& db, std::string sql) : m_db(db), m_sql(std::move(sql)) {}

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
    struct Parameter {
        std::string bytes;
        bool null = false;
        bool binary = false;
    };
    Parameter& At(int index);

    PostgresDatabase& m_db;
    std::string m_sql;
    std::vector<Parameter> m_parameters;
    PgResult m_result;
    bool m_ran = false;
    int m_row = -1;
};

class PostgresDatabase : public Connection {
public:
    // url: a libpq connection URI (postgresql://...). Nothing is created:
    // the database must exist; the schema comes from the migrations.
    static std::unique_ptr<PostgresDatabase> Open(const std::string& url, std::string& error);

    Kind GetKind() const override { return Kind::Postgres; }
    std::string Where() const override { return m_where; }
    std::unique_ptr<Query> Prepare(const std::string& sql) override;
    bool Execute(const std::string& sql, std::string& error) override;
    // One writer at a time across every server, as SQLite's write lock
    // gives: the login throttle reads and then writes its counters.
    bool BeginWrite() override;
    bool Commit() override;
    void Rollback() override;
    int64_t ChangedRows() const override { return m_changedRows; }
    std::string LastError() const override { return m_lastError; }
    bool Broken() const override { return PQstatus(m_conn.get()) == CONNECTION_BAD; }
    bool ReadSchemaVersion(int64_t& version) override;
    bool WriteSchemaVersion(int64_t version, std::string& error) override;
    bool CheckIntegrity(std::string& problem) override;

private:
    friend class PostgresQuery;
    PostgresDatabase(PGconn* conn, std::string where) : m_conn(conn), m_where(std::move(where)) {}

    // The server's statement for sql, prepared on first use; empty on failure.
    std::string StatementFor(const std::string& sql);
    // Takes the result: true when it is one of the wanted statuses.
    bool Accept(PGresult* result, PgResult& out);
    bool Simple(const std::string& sql);

    std::unique_ptr<PGconn, common::ReleasedBy<PQfinish>> m_conn;
    std::string m_where;
    std::map<std::string, std::string> m_statements;
    std::string m_lastError;
    int64_t m_changedRows = 0;
};

// "?1" becomes "$1": the statements are written once for both databases.
std::string PostgresPlaceholders(const std::string& sql);
// The URL as a message may show it: without a password.
std::string UrlWithoutPassword(const std::string& url);

}  // namespace sharing
