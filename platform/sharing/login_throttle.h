// The record of failed logins per (link, client address) and per link,
// kept in the link store so that every server process sees the same.
#pragma once

#include <cstdint>
#include <string>

#include "platform/config/config.h"
#include "store_connection.h"

namespace sharing {

class LoginThrottle {
public:
    enum class Verdict {
        Try,         // the password may be checked
        WaitClient,  // this client's delay has not passed
        LinkCapped,  // the link reached its hourly cap and this client failed on it
    };

    struct Failure {
        int64_t failures = 0;   // this client's, within the hour
        int64_t delayMs = 0;    // until it may try again
        bool capReached = false;  // this failure brought the link to its cap
    };

    LoginThrottle(Connection& db, const cfg::SharingSettings& settings) : m_db(db), m_settings(settings) {}

    // Within a transaction. On Try, blocks the client for the delay that a
    // failure would bring, so parallel attempts of one client are not all
    // tried; a success lifts it.
    bool Reserve(const std::string& link, const std::string& client, int64_t nowMs, Verdict& verdict,
                 std::string& error);
    bool RecordFailure(const std::string& link, const std::string& client, int64_t nowMs, Failure& failure,
                       std::string& error);
    bool RecordSuccess(const std::string& link, const std::string& client, std::string& error);

private:
    int64_t DelayAfter(int64_t failures) const;

    Connection& m_db;
    const cfg::SharingSettings& m_settings;
};

}  // namespace sharing
