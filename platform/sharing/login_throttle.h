// The record of failed logins per client and of each link's budget of
// checked guesses, kept in the link store so that every server process that
// shares it sees the same.
//
// A client is an IPv4 address or an IPv6 /64 (one subscriber's usual
// allocation): its failures on any link, and on ids that name no usable
// link, earn it a delay that doubles after the first few. A link spends one
// guess of its hourly budget for each password it has checked and not
// found right; the budget refills evenly over the hour, so no number of
// clients checks more than the budget on one link per hour.
#pragma once

#include <cstdint>
#include <string>

#include "platform/config/config.h"
#include "store_connection.h"

namespace sharing {

class LoginThrottle {
public:
    enum class Verdict {
        Try,         // the password may be checked: a guess of the budget is spent
        WaitClient,  // this client's delay has not passed
        LinkSpent,   // the link's budget of guesses is spent for now
    };

    struct Failure {
        int64_t failures = 0;  // this client's, within the hour
        int64_t delayMs = 0;   // until it may try again
    };

    // client: the address; it is counted by common::ClientGroup (an IPv6
    // one by its /64).
    LoginThrottle(Connection& db, const cfg::SharingSettings& settings, const std::string& client);

    // Each within a transaction of the caller's.
    // Whether a password for link may be checked now. On Try, spends a
    // guess and counts the try as the client's failure (RecordSuccess takes
    // it back), holding the client back for the delay it brings, so that
    // parallel attempts of one client are not all tried.
    bool Reserve(const std::string& link, int64_t nowMs, Verdict& verdict, std::string& error);
    // Whether the last Try of Reserve took the link's last guess.
    bool SpentTheLast() const { return m_spentTheLast; }
    // Whether the client may be refused as a counted failure now (an id
    // that names no usable link): WaitClient or Try, never LinkSpent.
    bool ClientMayTry(int64_t nowMs, Verdict& verdict, std::string& error);
    // A wrong password after Reserve, or an id that names no usable link.
    bool RecordFailure(int64_t nowMs, Failure& failure, std::string& error);
    // The right password: the client's record goes, and the link gets its
    // guess back, so that visitors who know the password spend nothing.
    bool RecordSuccess(const std::string& link, int64_t nowMs, std::string& error);

private:
    int64_t DelayAfter(int64_t failures) const;
    int64_t GuessIntervalMs() const;

    Connection& m_db;
    const cfg::SharingSettings& m_settings;
    const std::string m_client;
    bool m_spentTheLast = false;
    bool m_reserved = false;  // a try Reserve counted as a failure, not yet settled
};

}  // namespace sharing
