#include "platform/cli/progress_report.h"

#include <cstdio>
#include <ostream>

namespace cli {

std::string ShortDuration(double seconds) {
    const long total = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof(text), "%ldh%02ldm", total / 3600, total / 60 % 60);
    } else if (total >= 60) {
        std::snprintf(text, sizeof(text), "%ldm%02lds", total / 60, total % 60);
    } else {
        std::snprintf(text, sizeof(text), "%lds", total);
    }
    return text;
}

ProgressReport::ProgressReport(std::string command, std::ostream& err, bool terminal)
    : m_command(std::move(command)), m_err(err), m_terminal(terminal), m_start(std::chrono::steady_clock::now()) {}

std::string ProgressReport::Figures(size_t done, size_t total) const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    char text[96];
    if (rate > 0 && done < total) {
        std::snprintf(text, sizeof(text), "%.1f files/s, %s left", rate,
                      ShortDuration(static_cast<double>(total - done) / rate).c_str());
    } else {
        std::snprintf(text, sizeof(text), "%.1f files/s", rate);
    }
    return text;
}

void ProgressReport::Update(size_t done, size_t total) {
    if (total == 0) {
        return;
    }
    if (m_terminal) {
        constexpr size_t kWidth = 40;
        const size_t filled = done * kWidth / total;
        m_err << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] " << done << "/" << total
              << "  " << Figures(done, total) << "   " << std::flush;
        m_drawn = true;
        return;
    }
    const size_t tenths = done * 10 / total;
    if (tenths > m_tenthsShown) {
        m_tenthsShown = tenths;
        m_err << "zeda-webapi " << m_command << ": " << done << " of " << total << " files, " << Figures(done, total)
              << "\n";
    }
}

void ProgressReport::Finish() {
    if (m_drawn) {
        m_err << "\n";
        m_drawn = false;
    }
}

}  // namespace cli
