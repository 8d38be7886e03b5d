// The link store's SQLite file as the suite reaches into it: to move a
// link's expiry into the past, which no command can, and to see when a
// login has been counted.
#pragma once

#include <cstdint>
#include <string>

namespace e2e {

bool SetLinkExpiry(const std::string& database, const std::string& link, int64_t expiresAt, std::string& error);

// When the throttle lets the failing client try again (ms since the
// epoch); 0 when no failure is recorded, -1 when the store cannot be read.
int64_t LoginBlockedUntilMs(const std::string& database, const std::string& client);

// How many clients whose name matches pattern (SQL LIKE) have a failure
// counted: each one's guess was checked. -1 when the store cannot be read.
int64_t CountedClients(const std::string& database, const std::string& pattern);

}  // namespace e2e
