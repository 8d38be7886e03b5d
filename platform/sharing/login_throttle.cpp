#include "login_throttle.h"

#include <algorithm>
#include <memory>

namespace sharing {
namespace {

// Failures older than this are forgotten, for a client and for a link's cap.
constexpr int64_t kWindowMs = 3600 * 1000;

struct ClientRecord {
    int64_t failures = 0;  // within the window
    int64_t lastFailureMs = 0;
    int64_t blockedUntilMs = 0;
};

bool ReadClient(Connection& db, const std::string& link, const std::string& client, int64_t nowMs,
                ClientRecord& record) {
    std::unique_ptr<Query> select =
        db.Prepare("SELECT failures, last_failure_ms, blocked_until_ms FROM login_failures "
                   "WHERE link_id = ?1 AND client = ?2");
    select->Bind(link, client);
    StepResult step = select->Step();
    if (step == StepResult::Row) {
        bool recent = nowMs - select->Int(1) < kWindowMs;
        record.failures = recent ? select->Int(0) : 0;
        record.lastFailureMs = select->Int(1);
        record.blockedUntilMs = select->Int(2);
    }
    return step != StepResult::Error;
}

// The link's failures within the current window, and when that began.
bool ReadLink(Connection& db, const std::string& link, int64_t nowMs, int64_t& failures, int64_t& windowStart) {
    std::unique_ptr<Query> select =
        db.Prepare("SELECT window_start_ms, failures FROM link_failures WHERE link_id = ?1");
    select->Bind(link);
    StepResult step = select->Step();
    failures = 0;
    windowStart = nowMs;
    if (step == StepResult::Row && nowMs - select->Int(0) < kWindowMs) {
        windowStart = select->Int(0);
        failures = select->Int(1);
    }
    return step != StepResult::Error;
}

bool WriteClient(Connection& db, const std::string& link, const std::string& client, int64_t failures,
                 int64_t lastFailureMs, int64_t blockedUntilMs) {
    return db
        .Prepare("INSERT INTO login_failures (link_id, client, failures, last_failure_ms, blocked_until_ms) "
                 "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (link_id, client) DO UPDATE SET "
                 "failures = excluded.failures, last_failure_ms = excluded.last_failure_ms, "
                 "blocked_until_ms = excluded.blocked_until_ms")
        ->Bind(link, client, failures, lastFailureMs, blockedUntilMs)
        .Run();
}

}  // namespace

int64_t LoginThrottle::DelayAfter(int64_t failures) const {
    int64_t delay = m_settings.loginFailureBaseDelayMs;
    for (int64_t i = 1; i < failures && delay < m_settings.loginFailureMaxDelayMs; ++i) {
        delay *= 2;
    }
    return std::min<int64_t>(delay, m_settings.loginFailureMaxDelayMs);
}

bool LoginThrottle::Reserve(const std::string& link, const std::string& client, int64_t nowMs, Verdict& verdict,
                            std::string& error) {
    ClientRecord record;
    int64_t linkFailures = 0;
    int64_t windowStart = 0;
    if (!ReadClient(m_db, link, client, nowMs, record) || !ReadLink(m_db, link, nowMs, linkFailures, windowStart)) {
        error = m_db.LastError();
        return false;
    }
    if (nowMs < record.blockedUntilMs) {
        verdict = Verdict::WaitClient;
        return true;
    }
    if (record.failures > 0 && linkFailures >= m_settings.loginFailuresPerLinkPerHour) {
        verdict = Verdict::LinkCapped;
        return true;
    }
    verdict = Verdict::Try;
    // last_failure_ms stays what it was: a reservation is no failure.
    if (!WriteClient(m_db, link, client, record.failures, record.lastFailureMs,
                     nowMs + DelayAfter(record.failures + 1))) {
        error = m_db.LastError();
        return false;
    }
    return true;
}

bool LoginThrottle::RecordFailure(const std::string& link, const std::string& client, int64_t nowMs,
                                  Failure& failure, std::string& error) {
    ClientRecord record;
    int64_t linkFailures = 0;
    int64_t windowStart = 0;
    if (!ReadClient(m_db, link, client, nowMs, record) || !ReadLink(m_db, link, nowMs, linkFailures, windowStart)) {
        error = m_db.LastError();
        return false;
    }
    failure.failures = record.failures + 1;
    failure.delayMs = DelayAfter(failure.failures);
    failure.capReached = linkFailures + 1 == m_settings.loginFailuresPerLinkPerHour;
    bool written =
        WriteClient(m_db, link, client, failure.failures, nowMs, nowMs + failure.delayMs) &&
        m_db.Prepare("INSERT INTO link_failures (link_id, window_start_ms, failures) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (link_id) DO UPDATE SET window_start_ms = excluded.window_start_ms, "
                     "failures = excluded.failures")
            ->Bind(link, windowStart, linkFailures + 1)
            .Run() &&
        // Keeps the record small: what is past the window counts for nothing.
        m_db.Prepare("DELETE FROM login_failures WHERE last_failure_ms < ?1 AND blocked_until_ms < ?2")
            ->Bind(nowMs - kWindowMs, nowMs)
            .Run();
    if (!written) {
        error = m_db.LastError();
    }
    return written;
}

bool LoginThrottle::RecordSuccess(const std::string& link, const std::string& client, std::string& error) {
    if (!m_db.Prepare("DELETE FROM login_failures WHERE link_id = ?1 AND client = ?2")->Bind(link, client).Run()) {
        error = m_db.LastError();
        return false;
    }
    return true;
}

}  // namespace sharing
