// The store of sharing links, their visitor sessions and the record of
// failed logins: one SQLite file, its schema versioned and migrated when it
// is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/link_info.h"
#include "platform/config/config.h"
#include "sqlite_db.h"

namespace sharing {

// The schema this program writes; an older file is migrated on open, a
// newer one refused.
constexpr int kSchemaVersion = 2;

enum class Found { Yes, No, Error };

// What a visitor may do with a link id: nothing (no such link, revoked or
// expired, all alike), log in first, or use it.
enum class LinkState { Unavailable, NeedsPassword, Usable };

struct NewLink {
    std::string owner;
    std::string path;            // "/<folder>/<rest>", as requests name it
    int64_t expiresAt = 0;       // seconds since the epoch; 0: never
    std::string password;        // empty: no password
    bool allowDownload = true;   // originals and folder archives
};

struct LoginResult {
    enum class Outcome {
        Success,    // sessionId is set when the link has a password
        Refused,    // wrong password or no usable link; answer after delayMs
        Throttled,  // not even tried: this client must wait, or the link's cap is reached
        Error,      // the store failed; detail in error
    };
    Outcome outcome = Outcome::Error;
    std::string sessionId;   // handed to the visitor once, never stored
    int64_t sessionExpiresAt = 0;
    int64_t delayMs = 0;
    std::string error;
};

class LinkStore {
public:
    // The store at path: CreateIfMissing for the commands and the login,
    // ExistingOnly where a missing store simply holds no link.
    static std::unique_ptr<LinkStore> Open(const std::string& path, Database::Mode mode, std::string& error);

    bool Create(const NewLink& link, int64_t now, ZEDA::LinkInfo& out, std::string& error);
    Found Find(const std::string& id, ZEDA::LinkInfo& out, std::string& error);
    bool List(std::vector<ZEDA::LinkInfo>& out, std::string& error);
    // Both end every session of the link at once.
    Found Revoke(const std::string& id, std::string& error);
    Found SetPassword(const std::string& id, const std::string& password, std::string& error);
    // Sessions live on: the switch changes what a visitor may fetch, not who
    // the visitor is.
    Found SetAllowsDownload(const std::string& id, bool allow, std::string& error);

    // True when the link exists, is not revoked, has not expired at now and,
    // when it has a password, sessionId is a live session of it under its
    // current password. Failures are not counted: this is every request's
    // path, not a login.
    bool Admit(const std::string& id, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& out);
    // Admit's judgement, told apart: out is set when the link is Usable.
    LinkState Examine(const std::string& id, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& out);

    // A visitor's login with a password, from client (the remote address).
    // Failures are counted per (link, client) with a delay that doubles
    // from settings.loginFailureBaseDelayMs up to loginFailureMaxDelayMs,
    // during which that client is not tried again. Once a link has
    // loginFailuresPerLinkPerHour failures within an hour, clients that
    // failed on it are not tried until the hour is over; clients without
    // failures still are.
    LoginResult Login(const std::string& id, const std::string& password, const std::string& client, int64_t nowMs,
                      const cfg::SharingSettings& settings);

private:
    explicit LinkStore(std::unique_ptr<Database> db) : m_db(std::move(db)) {}
    bool Migrate(std::string& error);

    std::unique_ptr<Database> m_db;
};

}  // namespace sharing
