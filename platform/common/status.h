// How platform code reports the outcome of a step: ok, or a code the
// caller acts on and a message for the operator or the log.
#pragma once

#include <string>
#include <utility>

namespace common {

enum class StatusCode {
    kOk,
    kNotFound,  // what was named is not there (a link, a folder, a grant)
    kExists,    // what was to be made is there already
    kRefused,   // not allowed: the message says by which rule
    kFailed,    // the step could not be done: the message says why
};

class [[nodiscard]] Status {
public:
    Status() = default;  // ok
    Status(StatusCode code, std::string message) : m_code(code), m_message(std::move(message)) {}

    static Status NotFound(std::string message = {}) { return Status(StatusCode::kNotFound, std::move(message)); }
    static Status Exists(std::string message = {}) { return Status(StatusCode::kExists, std::move(message)); }
    static Status Refused(std::string message) { return Status(StatusCode::kRefused, std::move(message)); }
    static Status Failed(std::string message) { return Status(StatusCode::kFailed, std::move(message)); }

    bool Ok() const { return m_code == StatusCode::kOk; }
    StatusCode Code() const { return m_code; }
    // Empty when ok; for a failure, one line naming what failed.
    const std::string& Message() const { return m_message; }

private:
    StatusCode m_code = StatusCode::kOk;
    std::string m_message;
};

}  // namespace common
