/*
 * Slows down password guessing with two limits kept in the database: a growing delay per client
 * and a refilling budget per link. Reserve charges both before the password is checked; then
 * RecordFailure confirms the client's charge, or RecordSuccess clears the client's record and
 * refunds the guess. For an id that names no usable link, ClientMayTry and RecordFailure work
 * without a reservation. The object remembers a reserved try between calls, so the same one has to
 * serve a whole attempt.
 */
#include "login_throttle.h"

#include <algorithm>
#include <memory>

#include "platform/common/client_group.h"

namespace sharing {
namespace {

// Failures older than this are forgotten; the budget refills over as long.
constexpr int64_t kWindowMs = 3600 * 1000;
// Failures a client may have before it has to wait: a visitor who mistypes
// a few times is not held up.
constexpr int64_t kFreeFailures = 3;

struct ClientRecord {
    int64_t failures = 0;  // within the window
    int64_t lastFailureMs = 0;
    int64_t blockedUntilMs = 0;
};

bool ReadClient(Connection& db, const std::string& client, int64_t nowMs, ClientRecord& record) {
    std::unique_ptr<Query> select = db.Prepare(
        "SELECT failures, last_failure_ms, blocked_until_ms FROM client_failures WHERE client = ?1");
    select->Bind(client);
    StepResult step = select->Step();
    if (step == StepResult::Row) {
        bool recent = nowMs - select->Int(1) < kWindowMs;
        // Failures count as zero once the last is an hour old, but the end of the block is passed
        // on unchanged: a delay longer than the window still holds.
        record.failures = recent ? select->Int(0) : 0;
        record.lastFailureMs = select->Int(1);
        record.blockedUntilMs = select->Int(2);
    }
    return step != StepResult::Error;
}

bool WriteClient(Connection& db, const std::string& client, const ClientRecord& record) {
    return db
        .Prepare("INSERT INTO client_failures (client, failures, last_failure_ms, blocked_until_ms) "
                 "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (client) DO UPDATE SET "
                 "failures = excluded.failures, last_failure_ms = excluded.last_failure_ms, "
                 "blocked_until_ms = excluded.blocked_until_ms")
        ->Bind(client, record.failures, record.lastFailureMs, record.blockedUntilMs)
        .Run();
}

// The link's budget as the time by which all it has spent is refilled:
// never earlier than now.
bool ReadSpentUntil(Connection& db, const std::string& link, int64_t nowMs, int64_t& spentUntilMs) {
    std::unique_ptr<Query> select = db.Prepare("SELECT spent_until_ms FROM link_budget WHERE link_id = ?1");
    select->Bind(link);
    StepResult step = select->Step();
    // A time already past becomes now, so an idle link has its full budget and does not save up
    // more.
    spentUntilMs = step == StepResult::Row ? std::max(nowMs, select->Int(0)) : nowMs;
    return step != StepResult::Error;
}

bool WriteSpentUntil(Connection& db, const std::string& link, int64_t spentUntilMs) {
    return db
        .Prepare("INSERT INTO link_budget (link_id, spent_until_ms) VALUES (?1, ?2) "
                 "ON CONFLICT (link_id) DO UPDATE SET spent_until_ms = excluded.spent_until_ms")
        ->Bind(link, spentUntilMs)
        .Run();
}

}  // namespace

LoginThrottle::LoginThrottle(Connection& db, const cfg::SharingSettings& settings, const std::string& client)
    : m_db(db), m_settings(settings), m_client(common::ClientGroup(client)) {}

// The fourth failure brings the base delay, and later ones double it up to the limit. With a base
// of 1000 and a limit of 5000, failures 4 to 7 give 1000, 2000, 4000 and 5000. The loop ends at
// the limit, so a long run of failures does not keep doubling.
int64_t LoginThrottle::DelayAfter(int64_t failures) const {
    if (failures <= kFreeFailures) {
        return 0;
    }
    int64_t delay = m_settings.loginFailureBaseDelayMs;
    for (int64_t i = kFreeFailures + 1; i < failures && delay < m_settings.loginFailureMaxDelayMs; ++i) {
        delay *= 2;
    }
    return std::min<int64_t>(delay, m_settings.loginFailureMaxDelayMs);
}

// The time one guess takes to refill: 60 guesses per hour give 60000 ms. The inner bound prevents
// a division by zero, the outer one an interval of 0, which would make guesses free.
int64_t LoginThrottle::GuessIntervalMs() const {
    return std::max<int64_t>(1, kWindowMs / std::max(1, m_settings.loginFailuresPerLinkPerHour));
}

bool LoginThrottle::ClientMayTry(int64_t nowMs, Verdict& verdict, std::string& error) {
    ClientRecord record;
    if (!ReadClient(m_db, m_client, nowMs, record)) {
        error = m_db.LastError();
        return false;
    }
    verdict = nowMs < record.blockedUntilMs ? Verdict::WaitClient : Verdict::Try;
    return true;
}

bool LoginThrottle::Reserve(const std::string& link, int64_t nowMs, Verdict& verdict, std::string& error) {
    ClientRecord record;
    int64_t spentUntilMs = 0;
    if (!ReadClient(m_db, m_client, nowMs, record) || !ReadSpentUntil(m_db, link, nowMs, spentUntilMs)) {
        error = m_db.LastError();
        return false;
    }
    if (nowMs < record.blockedUntilMs) {
        verdict = Verdict::WaitClient;
        return true;
    }
    const int64_t spentAfter = spentUntilMs + GuessIntervalMs();
    // The guess fits if the refill time after it is at most an hour. At 3 guesses per hour each
    // costs 1200000 ms: from a full budget, three at once reach 3600000 and pass, while a fourth
    // would reach 4800000 and is refused, with nothing written.
    if (spentAfter - nowMs > kWindowMs) {
        verdict = Verdict::LinkSpent;
        return true;
    }
    verdict = Verdict::Try;
    // True when one more guess at this same moment would be refused.
    m_spentTheLast = spentAfter + GuessIntervalMs() - nowMs > kWindowMs;
    // The try counts as a failure until it proves right: tries checked at
    // the same time, whose hashes are still running, each see those before.
    record.failures += 1;
    record.lastFailureMs = nowMs;
    record.blockedUntilMs = nowMs + DelayAfter(record.failures);
    m_reserved = true;
    if (!WriteSpentUntil(m_db, link, spentAfter) || !WriteClient(m_db, m_client, record)) {
        error = m_db.LastError();
        return false;
    }
    return true;
}

bool LoginThrottle::RecordFailure(int64_t nowMs, Failure& failure, std::string& error) {
    ClientRecord record;
    if (!ReadClient(m_db, m_client, nowMs, record)) {
        error = m_db.LastError();
        return false;
    }
    // A reserved try was counted when it was reserved.
    failure.failures = m_reserved ? std::max<int64_t>(record.failures, 1) : record.failures + 1;
    // Cleared so that a second call counts a new failure. The floor of 1 above covers a record
    // that was deleted or has aged out since Reserve.
    m_reserved = false;
    failure.delayMs = DelayAfter(failure.failures);
    record.failures = failure.failures;
    record.lastFailureMs = nowMs;
    record.blockedUntilMs = nowMs + failure.delayMs;
    bool written = WriteClient(m_db, m_client, record) &&
                   // Keeps the record small: what is past the window counts for nothing.
                   m_db.Prepare("DELETE FROM client_failures WHERE last_failure_ms < ?1 AND blocked_until_ms < ?2")
                       ->Bind(nowMs - kWindowMs, nowMs)
                       .Run() &&
                   m_db.Prepare("DELETE FROM link_budget WHERE spent_until_ms < ?1")->Bind(nowMs).Run();
    if (!written) {
        error = m_db.LastError();
    }
    return written;
}

// The client's whole record goes, earlier failures and any wait included. The link's spent time
// moves back by one interval but not before now, so a refund cannot give more than a full budget.
bool LoginThrottle::RecordSuccess(const std::string& link, int64_t nowMs, std::string& error) {
    int64_t spentUntilMs = 0;
    bool written = m_db.Prepare("DELETE FROM client_failures WHERE client = ?1")->Bind(m_client).Run() &&
                   ReadSpentUntil(m_db, link, nowMs, spentUntilMs) &&
                   WriteSpentUntil(m_db, link, std::max(nowMs, spentUntilMs - GuessIntervalMs()));
    if (!written) {
        error = m_db.LastError();
    }
    return written;
}

}  // namespace sharing
