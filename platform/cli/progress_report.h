// The progress of a long command on the error stream: a bar redrawn in place
// with the rate and the time left on a terminal, else a plain line at each
// tenth of the way, for logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <string>

namespace cli {

// "2m05s", "1h02m", "12s": a duration for a person.
std::string ShortDuration(double seconds);

class ProgressReport {
public:
    ProgressReport(std::string command, std::ostream& err, bool terminal);

    void Update(size_t done, size_t total);
    // Ends the bar's line.
    void Finish();

private:
    std::string Figures(size_t done, size_t total) const;

    std::string m_command;
    std::ostream& m_err;
    bool m_terminal;
    std::chrono::steady_clock::time_point m_start;
    size_t m_tenthsShown = 0;
    bool m_drawn = false;
};

}  // namespace cli
