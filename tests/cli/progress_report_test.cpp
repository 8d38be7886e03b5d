// The progress of thumbs warm: a line at each tenth for a log, a bar in
// place on a terminal, and durations as a person reads them.
#include "platform/cli/progress_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

// Of 25 files the tenths fall at 2.5, 5, 7.5 and so on, so files 1 and 2 print nothing and the
// first line comes at 3. The last tenth is file 25 itself, and Finish must add no eleventh line.
TEST(ProgressReport, APlainLineAtEachTenthForALog) {
    std::ostringstream err;
    cli::ProgressReport report("thumbs warm", err, false);
    for (size_t done = 1; done <= 25; ++done) {
        report.Update(done, 25);
    }
    report.Finish();
    const std::string text = err.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.rfind("zeda-webapi thumbs warm: 3 of 25 files, ", 0), 0u) << text;
    EXPECT_NE(text.find("files/s, "), std::string::npos) << "the time left while files remain: " << text;
    EXPECT_NE(text.find("zeda-webapi thumbs warm: 25 of 25 files, "), std::string::npos) << text;
}

TEST(ProgressReport, ABarRedrawnInPlaceOnATerminal) {
    std::ostringstream err;
    cli::ProgressReport report("thumbs warm", err, true);
    report.Update(1, 4);
    report.Update(4, 4);
    report.Finish();
    const std::string text = err.str();
    // One carriage return for each Update and a single newline for the whole run, so the bar stays
    // on one line until the end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 2) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("] 1/4  "), std::string::npos) << text;
    EXPECT_NE(text.find(" left"), std::string::npos) << text;
    EXPECT_NE(text.find("[" + std::string(40, '#') + "] 4/4"), std::string::npos) << text;
}

TEST(ProgressReport, DurationsForAPerson) {
    // Rounding comes before the split into units: 59.6 becomes 60 and so "1m00s", never "60s".
    // Negative input reads as zero, and from an hour on the seconds are dropped: 3725 is 1 h 2 min
    // 5 s.
    const std::pair<double, const char*> cases[] = {
        {-3, "0s"}, {0.4, "0s"}, {59.4, "59s"}, {59.6, "1m00s"}, {125, "2m05s"}, {3599, "59m59s"}, {3725, "1h02m"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(cli::ShortDuration(seconds), text) << seconds;
    }
}

}  // namespace
