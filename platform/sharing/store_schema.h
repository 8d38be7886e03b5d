// The store's schema, one version after another: a store at an older
// version is brought forward step by step, one at a newer version is left
// alone and refused. A new column or table is one more step at the end of
// the list in store_schema.cpp (with its PostgreSQL text where the two
// dialects differ) and kSchemaVersion one higher; steps already released
// never change.
#pragma once

#include <cstdint>
#include <string>

#include "store_connection.h"

namespace sharing {

// The schema this program reads and writes.
constexpr int kSchemaVersion = 4;

// Brings the store to kSchemaVersion in one transaction. migrated: the
// version it was at, when it was older.
bool MigrateStore(Connection& db, int64_t& migratedFrom, std::string& error);

// True when the store is at kSchemaVersion; otherwise a line that says what
// is wrong and what to do.
bool CheckSchema(Connection& db, std::string& error);

}  // namespace sharing
