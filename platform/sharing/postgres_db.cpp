#include "postgres_db.h"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace sharing {
namespace {

// Any fixed number: the key of the lock that every write transaction takes.
constexpr const char* kBeginWrite = "BEGIN; SELECT pg_advisory_xact_lock(1163020)";

// Without a processor of its own, libpq prints notices to stderr.
void IgnoreNotice(void*, const char*) {}

// libpq's messages run over several lines: one line here, for messages
// of one line.
std::string Trimmed(const char* message) {
    // A null message gives an empty text. Each run of white space becomes one space, and none
    // stays at either end.
    std::string text;
    for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
        bool space = *c == '\n' || *c == '\t' || *c == '\r' || *c == ' ';
        if (!space) {
            text += *c;
        } else if (!text.empty() && text.back() != ' ') {
            text += ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

}  // namespace

// The numbers stay, so ?1 becomes $1, while a question mark inside single quotes is kept. A
// doubled quote flips the state twice and so changes nothing. Outside quotes, SQL must use ? for
// placeholders only.
std::string PostgresPlaceholders(const std::string& sql) {
    std::string out;
    out.reserve(sql.size());
    bool quoted = false;
    for (char c : sql) {
        if (c == '\'') {
            quoted = !quoted;
        }
        out += c == '?' && !quoted ? '$' : c;
    }
    return out;
}

namespace {

// Where user[:password] ends, npos when the URL has none. libpq takes it up
// to an '@' before the first '/' (a '?' or '#' in the password included);
// a password written with a '/' in it, which libpq cannot read, is the
// operator's password all the same: an '@' past that '/' and before the
// query ends it too. The last such '@': a password may hold one.
size_t CredentialsEnd(const std::string& url, size_t start) {
    const size_t slash = url.find('/', start);
    const size_t before = slash == std::string::npos ? url.rfind('@') : url.rfind('@', slash);
    if (before != std::string::npos && before >= start) {
        return before;
    }
    const size_t query = url.find('?', start);
    const size_t at = url.rfind('@', query == std::string::npos ? std::string::npos : query);
    return at != std::string::npos && at >= start ? at : std::string::npos;
}

// Where the ":password" of the URL's user:password@ lies, from its ':' to
// the end of the credentials; none when the URL names no password there.
std::optional<std::pair<size_t, size_t>> CredentialsPassword(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return std::nullopt;
    }
    const size_t start = scheme + 3;
    const size_t end = CredentialsEnd(url, start);
    const size_t colon = url.find(':', start);
    if (end == std::string::npos || colon >= end) {
        return std::nullopt;
    }
    return std::make_pair(colon, end);
}

// The password texts as the URL spells them: its credentials' and those of
// its password= parameters. libpq cuts the credentials at their first '@'
// or '/' and may quote the part past the '@' as a host, or the part before
// the '/' as a port: those parts too.
std::vector<std::string> PasswordsIn(const std::string& url) {
    std::vector<std::string> passwords;
    if (const auto span = CredentialsPassword(url)) {
        const std::string password = url.substr(span->first + 1, span->second - span->first - 1);
        passwords.push_back(password);
        if (size_t at = password.find('@'); at != std::string::npos) {
            passwords.push_back(password.substr(at + 1));
        }
        if (size_t slash = password.find('/'); slash != std::string::npos) {
            passwords.push_back(password.substr(0, slash));
        }
    }
    for (size_t found = url.find("password="); found != std::string::npos; found = url.find("password=", found + 1)) {
        size_t value = found + 9;
        passwords.push_back(url.substr(value, url.find('&', value) - value));
    }
    return passwords;
}

// libpq's message about url, which may quote the URL or a part it could not
// read: the URL as Where shows it, and no password.
std::string WithoutPasswords(std::string message, const std::string& url) {
    auto replaceAll = [&message](const std::string& text, const std::string& by) {
        for (size_t at = 0; !text.empty() && (at = message.find(text, at)) != std::string::npos; at += by.size()) {
            message.replace(at, text.size(), by);
        }
    };
    replaceAll(url, UrlWithoutPassword(url));
    for (const std::string& password : PasswordsIn(url)) {
        replaceAll(password, "(password)");
    }
    return message;
}

}  // namespace

std::string UrlWithoutPassword(const std::string& url) {
    std::string out = url;
    if (const auto span = CredentialsPassword(out)) {
        out.erase(span->first, span->second - span->first);
    }
    for (size_t password; (password = out.find("password=")) != std::string::npos;) {
        size_t end = out.find('&', password);
        out.erase(password, end == std::string::npos ? std::string::npos : end - password + 1);
    }
    return out;
}

std::unique_ptr<PostgresDatabase> PostgresDatabase::Open(const std::string& url, std::string& error) {
    // The URL's own connect_timeout, if any, wins over this default.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"5", url.c_str(), nullptr};
    PGconn* raw = PQconnectdbParams(keywords, values, 1);
    std::unique_ptr<PostgresDatabase> db(new PostgresDatabase(raw, UrlWithoutPassword(url)));
    if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) {
        error = db->m_where + ": " + (raw != nullptr ? WithoutPasswords(Trimmed(PQerrorMessage(raw)), url) : "out of memory");
        return nullptr;
    }
    PQsetNoticeProcessor(raw, IgnoreNotice, nullptr);
    if (!db->Simple("SET client_min_messages = warning; SET TIME ZONE 'UTC'")) {
        error = db->m_where + ": " + db->m_lastError;
        return nullptr;
    }
    return db;
}

// out takes over the result whether it succeeded or not, so callers have nothing to free. A null
// result, which libpq gives when it could not build one, counts as a failure.
bool PostgresDatabase::Accept(PGresult* result, PgResult& out) {
    out.reset(result);
    ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        const char* tuples = PQcmdTuples(result);
        // Commands without a count, such as BEGIN, give an empty text and set 0. Each successful
        // statement overwrites the number, so it has to be read before the next one runs.
        m_changedRows = tuples != nullptr && *tuples != '\0' ? std::strtoll(tuples, nullptr, 10) : 0;
        return true;
    }
    m_lastError = Trimmed(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(m_conn.get()));
    if (m_lastError.empty()) {
        m_lastError = Trimmed(PQerrorMessage(m_conn.get()));
    }
    return false;
}

bool PostgresDatabase::Simple(const std::string& sql) {
    // Several statements in one text: libpq keeps the last result only,
    // and an error stops the rest.
    PgResult result;
    // A text of several statements without its own BEGIN is run by the server as one transaction.
    // It cannot take parameters.
    return Accept(PQexec(m_conn.get(), sql.c_str()), result);
}

// Names run s1, s2 and so on, one for each different SQL text. An empty name means failure;
// nothing is stored then, so a later try prepares again. Prepared statements survive a rollback,
// so the map stays right after one.
std::string PostgresDatabase::StatementFor(const std::string& sql) {
    auto known = m_statements.find(sql);
    if (known != m_statements.end()) {
        return known->second;
    }
    std::string name = "s" + std::to_string(m_statements.size() + 1);
    PgResult result;
    if (!Accept(PQprepare(m_conn.get(), name.c_str(), sql.c_str(), 0, nullptr), result)) {
        return std::string();
    }
    m_statements.emplace(sql, name);
    return name;
}

// Sends nothing yet, so faulty SQL shows only at the first Step. The query works through this
// object and must not outlive it.
std::unique_ptr<Query> PostgresDatabase::Prepare(const std::string& sql) {
    return std::make_unique<PostgresQuery>(*this, PostgresPlaceholders(sql));
}

bool PostgresDatabase::Execute(const std::string& sql, std::string& error) {
    if (!Simple(sql)) {
        error = m_lastError;
        return false;
    }
    return true;
}

bool PostgresDatabase::BeginWrite() {
    if (Simple(kBeginWrite)) {
        return true;
    }
    // BEGIN may have worked and the lock failed; without this the connection would stay inside an
    // aborted transaction. The lock itself ends with its transaction.
    Simple("ROLLBACK");
    return false;
}

bool PostgresDatabase::Commit() {
    return Simple("COMMIT");
}

void PostgresDatabase::Rollback() {
    // A failing ROLLBACK would replace the message, and the one worth keeping tells why the
    // transaction was given up.
    std::string kept = m_lastError;
    Simple("ROLLBACK");
    m_lastError = kept;
}

bool PostgresDatabase::ReadSchemaVersion(int64_t& version) {
    // The catalog is asked first because selecting from a table that does not exist is an error,
    // and inside a transaction it would abort the rest.
    std::unique_ptr<Query> exists = Prepare("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = "
                                            "current_schema() AND tablename = 'store_schema'");
    if (exists->Step() != StepResult::Row) {
        return false;
    }
    version = 0;
    if (exists->Int(0) == 0) {
        return true;
    }
    std::unique_ptr<Query> select = Prepare("SELECT max(version) FROM store_schema");
    if (select->Step() != StepResult::Row) {
        return false;
    }
    // max over an empty table still gives one row, holding null, so an empty table reads as
    // version 0 just like a missing one.
    version = select->IsNull(0) ? 0 : select->Int(0);
    return true;
}

bool PostgresDatabase::WriteSchemaVersion(int64_t version, std::string& error) {
    // The old row is deleted before the new one goes in, which keeps a single version. The insert
    // is prepared only when it runs, and by then the table exists.
    return Execute("CREATE TABLE IF NOT EXISTS store_schema (version BIGINT NOT NULL); DELETE FROM store_schema",
                   error) &&
           (Prepare("INSERT INTO store_schema (version) VALUES (?1)")->Bind(version).Run() ||
            (error = m_lastError, false));
}

bool PostgresDatabase::CheckIntegrity(std::string& problem) {
    // The server keeps its own pages whole; what can be wrong here is a
    // connection that does not answer.
    std::unique_ptr<Query> ping = Prepare("SELECT 1");
    if (ping->Step() != StepResult::Row) {
        problem = m_lastError;
        return false;
    }
    return true;
}

// Parameters count from 1, so $1 is element 0. The list grows as needed, which allows binding in
// any order.
PostgresQuery::Parameter& PostgresQuery::At(int index) {
    if (m_parameters.size() < static_cast<size_t>(index)) {
        m_parameters.resize(static_cast<size_t>(index));
    }
    return m_parameters[static_cast<size_t>(index - 1)];
}

void PostgresQuery::BindInt(int index, int64_t value) {
    At(index) = Parameter{std::to_string(value), false, false};
}

void PostgresQuery::BindText(int index, const std::string& value) {
    At(index) = Parameter{value, false, false};
}

// Sent in binary form, because a text parameter would end at the first zero byte. The bytes are
// copied, so the caller's buffer is not needed afterwards.
void PostgresQuery::BindBlob(int index, const Blob& value) {
    At(index) = Parameter{std::string(static_cast<const char*>(value.data), value.size), false, true};
}

void PostgresQuery::BindNull(int index) {
    At(index) = Parameter{std::string(), true, false};
}

StepResult PostgresQuery::Step() {
    if (!m_ran) {
        // Set before anything can fail, so a query is sent at most once. Values bound after the
        // first Step have no effect.
        m_ran = true;
        std::string name = m_db.StatementFor(m_sql);
        if (name.empty()) {
            return StepResult::Error;
        }
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        for (const Parameter& parameter : m_parameters) {
            // A null pointer is what makes the parameter SQL NULL. The other pointers lead into
            // m_parameters, which must not change until the call returns.
            values.push_back(parameter.null ? nullptr : parameter.bytes.c_str());
            lengths.push_back(static_cast<int>(parameter.bytes.size()));
            formats.push_back(parameter.binary ? 1 : 0);
        }
        PGresult* result = PQexecPrepared(m_db.m_conn.get(), name.c_str(), static_cast<int>(values.size()),
                                          values.data(), lengths.data(), formats.data(), 0);
        if (!m_db.Accept(result, m_result)) {
            // Dropping the failed result makes later Steps return Error; it holds no rows and
            // would otherwise look like Done.
            m_result.reset();
            return StepResult::Error;
        }
    }
    if (!m_result) {
        return StepResult::Error;
    }
    // Moves first and compares afterwards, so after Row m_row is the row that Int, Text and IsNull
    // read. A command without rows is Done at once.
    ++m_row;
    return m_row < PQntuples(m_result.get()) ? StepResult::Row : StepResult::Done;
}

// Results arrive as text, so a boolean comes as t or f and a number as digits. Null comes as an
// empty text and reads as 0; only IsNull tells it from a real 0.
int64_t PostgresQuery::Int(int column) const {
    const char* text = PQgetvalue(m_result.get(), m_row, column);
    if (text != nullptr && (text[0] == 't' || text[0] == 'f') && text[1] == '\0') {
        return text[0] == 't' ? 1 : 0;  // a boolean
    }
    return text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
}

// Null reads as an empty string here as well, so ask IsNull where the two differ.
std::string PostgresQuery::Text(int column) const {
    const char* text = PQgetvalue(m_result.get(), m_row, column);
    return text != nullptr
               ? std::string(text, static_cast<size_t>(PQgetlength(m_result.get(), m_row, column)))
               : std::string();
}

bool PostgresQuery::IsNull(int column) const {
    return PQgetisnull(m_result.get(), m_row, column) != 0;
}

}  // namespace sharing
