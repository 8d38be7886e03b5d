// Ownership of one file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace common {

// Closes the descriptor it holds when destroyed; -1 holds nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            // Release leaves -1 in other, so its destructor does not close the descriptor that
            // moved here.
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // The caller must close what it gets.
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1) {
        // fd must not be the descriptor already held: that one is closed here, and its number
        // would be stored again.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace common
