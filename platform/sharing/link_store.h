// The store of shared folders and their grants, sharing links, their visitor
// sessions and the record of failed logins: one SQLite file by default, or a
// PostgreSQL database that several servers share. Its schema is versioned
// (store_schema.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/link_info.h"
#include "platform/common/status.h"
#include "platform/config/config.h"
#include "sqlite_db.h"
#include "store_connection.h"
#include "store_schema.h"

namespace sharing {

using common::Status;
using common::StatusCode;

// What a visitor may do with a link id as its row tells: nothing (no such
// link, revoked or expired, all alike), log in first, or use it.
enum class LinkState { Unavailable, NeedsPassword, Usable };

struct NewLink {
    std::string owner;
    std::string path;            // "/<folder>/<rest>", as requests name it
    int64_t expiresAt = 0;       // seconds since the epoch; 0: never
    std::string password;        // empty: no password
    int64_t ownerUid = -1;       // the account the owner's name stands for now
    bool allowDownload = true;   // originals and folder archives
};

// A link with what admission checks beyond its row: the account it was made
// for, and the counter of folder and grant changes read with it.
struct LinkRecord {
    ZEDA::LinkInfo info;
    int64_t ownerUid = -1;
    int64_t foldersGeneration = 0;
    // When the visitor's session ends (0: the link has no password), set by
    // Admit and Examine.
    int64_t sessionExpiresAt = 0;
};

struct LoginResult {
    enum class Outcome {
        Success,    // sessionId is set when the link has a password
        Refused,    // wrong password or no usable link; answer after delayMs
        Throttled,  // not tried (the client waits, or the link's budget is spent); answered as Refused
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
    // The SQLite store at path: CreateIfMissing for the commands and the
    // login, ExistingOnly where a missing store simply holds no link. An
    // older schema is migrated on open.
    static std::unique_ptr<LinkStore> Open(const std::string& path, Database::Mode mode, std::string& error);
    // The store the configuration names ([store] url, else the SQLite file
    // under the data directory). A PostgreSQL store is migrated only by
    // Migrate (zeda-webapi store migrate): servers sharing it must not
    // change its schema under each other.
    static std::unique_ptr<LinkStore> OpenConfigured(const cfg::Config& config, OpenMode mode, std::string& error);
    // A PostgreSQL store by its URL, at the current schema.
    static std::unique_ptr<LinkStore> OpenUrl(const std::string& url, std::string& error);
    // Brings the store the configuration names to the current schema;
    // migratedFrom: the version it was at.
    static bool Migrate(const cfg::Config& config, int64_t& migratedFrom, std::string& error);

    Connection& Db() { return *m_db; }

    bool Create(const NewLink& link, int64_t now, ZEDA::LinkInfo& out, std::string& error);
    // Ok, kNotFound for an id that names no link (however malformed), or
    // kFailed with the store's message. So for every link change below.
    Status Find(const std::string& id, ZEDA::LinkInfo& out);
    Status Find(const std::string& id, LinkRecord& out);
    bool List(std::vector<ZEDA::LinkInfo>& out, std::string& error);
    bool List(std::vector<LinkRecord>& out, std::string& error);
    // Both end every session of the link at once.
    Status Revoke(const std::string& id);
    Status SetPassword(const std::string& id, const std::string& password);
    // Sessions live on: the switch changes what a visitor may fetch, not who
    // the visitor is.
    Status SetAllowsDownload(const std::string& id, bool allow);

    // True when the link exists, is not revoked, has not expired at now and,
    // when it has a password, sessionId is a live session of it under its
    // current password. Failures are not counted: this is every request's
    // path, not a login. Folders, grants and the owner's account are
    // checked by LinkAdmission, from the record.
    bool Admit(const std::string& id, const std::string& sessionId, int64_t now, ZEDA::LinkInfo& out);
    bool Admit(const std::string& id, const std::string& sessionId, int64_t now, LinkRecord& out);
    // Admit's judgement, told apart. out is set unless Unavailable, for the
    // caller's checks of folders, grants and the owner's account; only a
    // Usable link may be shown to the visitor.
    LinkState Examine(const std::string& id, const std::string& sessionId, int64_t now, LinkRecord& out);
    // A number that moves whenever another connection commits a change to
    // the store (SQLite's data_version), read cheaply. False where the
    // database has no such counter (PostgreSQL) or it cannot be read.
    bool ChangeCounter(int64_t& counter);

    // A visitor's login with a password, from client (the remote address).
    // A client's failures (counted per IPv4 address or IPv6 /64, on any
    // link and on ids that name no usable link) are free for the first few,
    // then hold it back for a delay that doubles from
    // settings.loginFailureBaseDelayMs up to loginFailureMaxDelayMs, during
    // which it is not tried. Each link checks at most
    // loginFailuresPerLinkPerHour wrong passwords per hour, from however
    // many clients; past that nobody is tried, the right password included,
    // until the budget refills (one guess per hour / budget). Every refusal,
    // tried or not, carries delayMs = loginFailureBaseDelayMs: the time
    // after the request began at which to answer it.
    LoginResult Login(const std::string& id, const std::string& password, const std::string& client, int64_t nowMs,
                      const cfg::SharingSettings& settings);

    // Shared folders and grants (link_store_folders.cpp). Every change moves
    // the counter that admission reads with each link.
    bool ReadFolders(std::vector<cfg::SharedFolder>& out, int64_t& generation, std::string& error);
    bool FoldersGeneration(int64_t& generation, std::string& error);
    // Ok; kExists for a folder of that name; kNotFound for a folder (or,
    // taking a grant away, a grant) that is not there; kFailed with the
    // store's message.
    Status AddFolder(const cfg::SharedFolder& folder);
    Status RemoveFolder(const std::string& name);
    // access None takes the grant away.
    Status SetGrant(const std::string& folder, const std::string& user, cfg::Access access);
    // Takes in the [folders] of a configuration file once in the store's
    // life: imported is how many, and 0 on every later call.
    bool ImportFolders(const std::vector<cfg::SharedFolder>& folders, int& imported, std::string& error);

private:
    explicit LinkStore(std::unique_ptr<Connection> db) : m_db(std::move(db)) {}

    std::unique_ptr<Connection> m_db;
};

}  // namespace sharing
