#include "sqlite_db.h"
#include "platform/common/make_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sharing {
namespace {

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Statement::Statement(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        m_statement.reset(statement);
    }
}

void Statement::BindOne(int index, int64_t value) {
    m_bindFailed |= !m_statement || sqlite3_bind_int64(m_statement.get(), index, value) != SQLITE_OK;
}

void Statement::BindOne(int index, const std::string& value) {
    m_bindFailed |= !m_statement || sqlite3_bind_text(m_statement.get(), index, value.data(),
                                                      static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK;
}

void Statement::BindOne(int index, const Blob& value) {
    m_bindFailed |= !m_statement || sqlite3_bind_blob(m_statement.get(), index, value.data,
                                                      static_cast<int>(value.size), SQLITE_TRANSIENT) != SQLITE_OK;
}

void Statement::BindOne(int index, std::nullptr_t) {
    m_bindFailed |= !m_statement || sqlite3_bind_null(m_statement.get(), index) != SQLITE_OK;
}

int Statement::Step() {
    if (!m_statement || m_bindFailed) {
        return SQLITE_MISUSE;
    }
    return sqlite3_step(m_statement.get());
}

bool Statement::Run() {
    int result = Step();
    while (result == SQLITE_ROW) {
        result = Step();
    }
    return result == SQLITE_DONE;
}

int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(m_statement.get(), column);
}

std::string Statement::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(m_statement.get(), column);
    int size = sqlite3_column_bytes(m_statement.get(), column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

bool Statement::IsNull(int column) const {
    return sqlite3_column_type(m_statement.get(), column) == SQLITE_NULL;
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
            close(fd);
        }
    }
    sqlite3* raw = nullptr;
    int access = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    int opened = sqlite3_open_v2(path.c_str(), &raw, access | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::unique_ptr<Database> db(new Database(raw));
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
    Statement journal = db->Prepare("PRAGMA journal_mode=WAL");
    if (journal.Step() != SQLITE_ROW || journal.Text(0) != "wal") {
        error = path + ": cannot use write-ahead logging: " + db->LastError();
        return nullptr;
    }
    if (!db->Execute("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL", error)) {
        error = path + ": " + error;
        return nullptr;
    }
    return db;
}

bool Database::Execute(const char* sql, std::string& error) const {
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message != nullptr ? message : LastError();
        sqlite3_free(message);
        return false;
    }
    return true;
}

Transaction::Transaction(const Database& db) : m_db(db) {
    std::string ignored;
    m_begun = m_db.Execute("BEGIN IMMEDIATE", ignored);
}

Transaction::~Transaction() {
    if (m_begun && !m_done) {
        std::string ignored;
        m_db.Execute("ROLLBACK", ignored);
    }
}

bool Transaction::Commit() {
    std::string ignored;
    m_done = m_begun && m_db.Execute("COMMIT", ignored);
    return m_done;
}

}  // namespace sharing
