#include "store_connection.h"

#include "postgres_db.h"
#include "sqlite_db.h"

namespace sharing {

bool Query::Run() {
    StepResult result = Step();
    while (result == StepResult::Row) {
        result = Step();
    }
    return result == StepResult::Done;
}

std::unique_ptr<Connection> OpenConnection(const std::string& storeUrl, const std::string& sqlitePath, OpenMode mode,
                                           std::string& error) {
    if (!storeUrl.empty()) {
        return PostgresDatabase::Open(storeUrl, error);
    }
    return Database::Open(sqlitePath, mode, error);
}

}  // namespace sharing
