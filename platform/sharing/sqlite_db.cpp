#include "sqlite_db.h"
#include "platform/common/make_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace sharing {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// A data folder that belongs to a group of its own (not root's) gives that
// group the store too: the account of a server process that does not run
// as root reads and writes it through the group, and link owners, who are
// not in it, get nothing.
void ShareWithTheFoldersGroup(int fd, const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && info.st_gid != 0 && fchown(fd, static_cast<uid_t>(-1), info.st_gid) == 0) {
        fchmod(fd, 0660);
    }
}

}  // namespace

constexpr size_t kCachedTexts = 64;
constexpr size_t kCachedPerText = 4;

StatementCache::~StatementCache() {
    for (auto& [sql, statements] : m_idle) {
        for (sqlite3_stmt* statement : statements) {
            sqlite3_finalize(statement);
        }
    }
}

sqlite3_stmt* StatementCache::Take(sqlite3* db, const std::string& sql) {
    auto found = m_idle.find(sql);
    if (found != m_idle.end() && !found->second.empty()) {
        sqlite3_stmt* statement = found->second.back();
        found->second.pop_back();
        return statement;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

void StatementCache::Give(const std::string& sql, sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    auto found = m_idle.find(sql);
    if (found == m_idle.end() && m_idle.size() < kCachedTexts) {
        found = m_idle.emplace(sql, std::vector<sqlite3_stmt*>()).first;
    }
    if (found == m_idle.end() || found->second.size() >= kCachedPerText) {
        sqlite3_finalize(statement);
        return;
    }
    found->second.push_back(statement);
}

SqliteQuery::SqliteQuery(sqlite3* db, const std::string& sql, std::shared_ptr<StatementCache> cache)
    : m_cache(std::move(cache)), m_sql(sql), m_statement(m_cache->Take(db, sql)) {}

SqliteQuery::~SqliteQuery() {
    if (m_statement != nullptr) {
        m_cache->Give(m_sql, m_statement);
    }
}

void SqliteQuery::BindInt(int index, int64_t value) {
    m_bindFailed |= !m_statement || sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK;
}

void SqliteQuery::BindText(int index, const std::string& value) {
    m_bindFailed |= !m_statement || sqlite3_bind_text(m_statement, index, value.data(),
                                                      static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK;
}

void SqliteQuery::BindBlob(int index, const Blob& value) {
    m_bindFailed |= !m_statement || sqlite3_bind_blob(m_statement, index, value.data,
                                                      static_cast<int>(value.size), SQLITE_TRANSIENT) != SQLITE_OK;
}

void SqliteQuery::BindNull(int index) {
    m_bindFailed |= !m_statement || sqlite3_bind_null(m_statement, index) != SQLITE_OK;
}

StepResult SqliteQuery::Step() {
    if (!m_statement || m_bindFailed) {
        return StepResult::Error;
    }
    switch (sqlite3_step(m_statement)) {
        case SQLITE_ROW:
            return StepResult::Row;
        case SQLITE_DONE:
            return StepResult::Done;
        default:
            return StepResult::Error;
    }
}

int64_t SqliteQuery::Int(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

std::string SqliteQuery::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    int size = sqlite3_column_bytes(m_statement, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

bool SqliteQuery::IsNull(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::unique_ptr<Database> Database::Open(const std::string& path, Mode mode, std::string& error) {
    if (mode == Mode::CreateIfMissing) {
        if (!common::MakeParentDirectories(path, error)) {
            return nullptr;
        }
        // The store holds password and session hashes: created for its
        // owner alone. SQLite gives its -wal and -shm files the same mode.
        // Only a file that does not exist yet is touched: closing any
        // descriptor of the file drops every lock this process holds on it,
        // those of its other open connections too, and another process would
        // then take the store for unused and remove its write-ahead log.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) {
            error = path + ": " + std::strerror(errno);
            return nullptr;
        }
        if (fd >= 0) {
            ShareWithTheFoldersGroup(fd, path);
            close(fd);
        }
    }
    sqlite3* raw = nullptr;
    int access = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    int opened = sqlite3_open_v2(path.c_str(), &raw, access | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::unique_ptr<Database> db(new Database(raw, path));
    if (opened != SQLITE_OK) {
        error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
        return nullptr;
    }
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_extended_result_codes(raw, 1);
    if (mode == Mode::ReadOnly) {
        // Held for a process's life beside its real work: a small page cache
        // (a link and its session are a few pages).
        if (!db->Execute("PRAGMA query_only=ON; PRAGMA foreign_keys=ON; PRAGMA cache_size=-64", error)) {
            error = path + ": " + error;
            return nullptr;
        }
        return db;
    }
    if (!db->UseWriteAheadLog()) {
        error = path + ": cannot use write-ahead logging: " + db->LastError();
        return nullptr;
    }
    if (!db->Execute("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL", error)) {
        error = path + ": " + error;
        return nullptr;
    }
    return db;
}

// The switch of a store still in its first journal mode takes the file
// whole, and SQLite refuses it at once, without waiting, while another
// process opening the new store holds it: tried again within the time any
// other lock is waited for.
bool Database::UseWriteAheadLog() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        {
            std::unique_ptr<Query> journal = Prepare("PRAGMA journal_mode=WAL");
            if (journal->Step() == StepResult::Row) {
                return journal->Text(0) == "wal";
            }
        }
        if ((sqlite3_extended_errcode(m_db.get()) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::unique_ptr<Query> Database::Prepare(const std::string& sql) {
    return std::make_unique<SqliteQuery>(m_db.get(), sql, m_statements);
}

bool Database::Execute(const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = message != nullptr ? message : LastError();
        sqlite3_free(message);
        return false;
    }
    return true;
}

std::string Database::LastError() const {
    return std::string(sqlite3_errmsg(m_db.get())) + " (" + std::to_string(sqlite3_extended_errcode(m_db.get())) +
           ")";
}

bool Database::BeginWrite() {
    std::string ignored;
    return Execute("BEGIN IMMEDIATE", ignored);
}

bool Database::Commit() {
    std::string ignored;
    return Execute("COMMIT", ignored);
}

void Database::Rollback() {
    std::string ignored;
    Execute("ROLLBACK", ignored);
}

bool Database::ReadSchemaVersion(int64_t& version) {
    std::unique_ptr<Query> select = Prepare("PRAGMA user_version");
    if (select->Step() != StepResult::Row) {
        return false;
    }
    version = select->Int(0);
    return true;
}

bool Database::WriteSchemaVersion(int64_t version, std::string& error) {
    // PRAGMA takes no bound parameter; the value is the program's own number.
    return Execute("PRAGMA user_version = " + std::to_string(version), error);
}

bool Database::CheckIntegrity(std::string& problem) {
    // quick_check reads every page but not every index entry: linear in
    // the store's size, and what a server can afford at start.
    std::unique_ptr<Query> check = Prepare("PRAGMA quick_check(3)");
    StepResult step = check->Step();
    if (step != StepResult::Row) {
        problem = LastError();
        return false;
    }
    if (check->Text(0) == "ok") {
        return true;
    }
    // Its findings on one line, for a message of one line.
    for (; step == StepResult::Row; step = check->Step()) {
        std::string finding = check->Text(0);
        for (char& c : finding) {
            c = c == '\n' ? ' ' : c;
        }
        problem += (problem.empty() ? "" : "; ") + finding;
    }
    return false;
}

}  // namespace sharing
