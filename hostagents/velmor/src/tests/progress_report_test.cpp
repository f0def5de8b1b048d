#include "hostagents/velmor/src/progress_report.h"

#include "hostagents/velmor/src/velmor_statistics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

constexpr uint64_t kProgressReportMiB = uint64_t{1} << 20;
constexpr uint64_t kProgressReportGiB = uint64_t{1} << 30;

// What the agent takes from a progress line, by its reading rules: the line begins with "[" digits "] " digits "."
// digits "%", the percentage's integer part follows the first blank, and "stats: " and "duration: " are followed
// by decimal numbers.
struct ReadProgress {
    bool matched = false;
    long percent = -1;
    unsigned long long stats = 0;
    unsigned long long duration = 0;
};

ReadProgress readLikeTheAgent(const std::string& line)
{
    ReadProgress read;
    std::smatch head;
    std::smatch stats;
    std::smatch duration;
    if (!std::regex_search(line, head, std::regex("^\\[[0-9]+\\] ([0-9]+)\\.[0-9]+%")) ||
        !std::regex_search(line, stats, std::regex("stats: ([0-9]+)")) ||
        !std::regex_search(line, duration, std::regex("duration: ([0-9]+)")))
        return read;
    read.matched = true;
    read.percent = std::strtol(head[1].str().c_str(), nullptr, 10);
    read.stats = std::strtoull(stats[1].str().c_str(), nullptr, 10);
    read.duration = std::strtoull(duration[1].str().c_str(), nullptr, 10);
    return read;
}

TEST(ProgressReport, LineHoldsEveryCounterInItsPlace)
{
    VelmorStatistics s;
    s.examinedBytes = 3 * kProgressReportGiB;
    s.expectedBytes = 6 * kProgressReportGiB;
    s.copiedBytes = kProgressReportGiB;
    s.examinedFiles = 105;
    s.copiedFiles = 5;
    s.metadataUpdatedFiles = 2;
    s.deletedFiles = 1;
    s.examinedDirectories = 10;
    s.createdDirectories = 3;
    s.metadataUpdatedDirectories = 4;
    s.deletedDirectories = 6;
    s.sourceReads.add(2000000);
    s.sourceReads.add(500000);
    s.targetWrites.add(999);
    s.aclCopies.add(1234);
    ProgressReport report(s, false, 100);
    std::string line = report.nextLine(110);
    EXPECT_EQ(line, "[0] 50.00% (3.00 GiB / 6.00 GiB; 1.00 GiB copied; 307.20 examined MiB/s; 10 files/s; "
                    "102.40 copied MiB/s) (f: 105/5/2/1; d: 10/3/4/6) (sr: 2500/1250.0; tr: 0/0; tw: 0/0.9) "
                    "(se: 0/0; te: 0/0; ss: 0/0; ts: 0/0; so: 0/0; to: 0/0; ac: 1/1.2) "
                    "(stats: 1073741824 bytes; duration: 10 secs)\n");
    ReadProgress read = readLikeTheAgent(line);
    EXPECT_TRUE(read.matched);
    EXPECT_EQ(read.percent, 50);
    EXPECT_EQ(read.stats, kProgressReportGiB);
    EXPECT_EQ(read.duration, 10u);

    // Verified bytes are named after the copied ones; at the start no time has passed and the rates are 0.
    s.verifiedBytes = 2 * kProgressReportMiB;
    ProgressReport first(s, false, 100);
    line = first.nextLine(100);
    EXPECT_NE(line.find("1.00 GiB copied; 2 MiB verified; 0.00 examined MiB/s; 0 files/s; 0.00 copied MiB/s)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("duration: 0 secs"), std::string::npos);
}

// Lines are numbered from 0; the share never falls, stops at 100.00, and with verify counts examined and verified
// bytes against twice the expected total.
TEST(ProgressReport, PercentageNeverFallsAndStopsAtHundred)
{
    struct Step {
        uint64_t examined;
        uint64_t verified;
        uint64_t expected;
        const char* head;
    };
    struct Case {
        bool verify;
        std::vector<Step> steps;
    } cases[] = {
        {false,
         {{0, 0, 0, "[0] 0.00% "},
          {500, 0, 1000, "[1] 50.00% "},
          {500, 0, 2000, "[2] 50.00% "}, // the total grew: 25 % would be a step back
          {1999, 0, 2000, "[3] 99.95% "},
          {5000, 0, 2000, "[4] 100.00% "}}},
        {true,
         {{1000, 0, 1000, "[0] 50.00% "},
          {1000, 500, 1000, "[1] 75.00% "},
          {1000, 1000, 1000, "[2] 100.00% "},
          {3000, 3000, 1000, "[3] 100.00% "}}},
    };
    for (const Case& c : cases) {
        VelmorStatistics s;
        ProgressReport report(s, c.verify, 0);
        for (const Step& step : c.steps) {
            s.examinedBytes = step.examined;
            s.verifiedBytes = step.verified;
            s.expectedBytes = step.expected;
            std::string line = report.nextLine(1);
            EXPECT_EQ(line.rfind(step.head, 0), 0u) << line;
        }
    }
}

// The size text moves in coarse steps; "+" shows that it grew within the same text.
TEST(ProgressReport, PlusMarksGrowthHiddenByTheSizeText)
{
    struct Step {
        uint64_t examined;
        const char* shown;
    } steps[] = {
        {kProgressReportMiB + 1, "(1 MiB / "},    {kProgressReportMiB + 100, "(1 MiB+ / "},
        {kProgressReportMiB + 100, "(1 MiB / "}, // no growth since the previous line
        {kProgressReportMiB + 200, "(1 MiB+ / "}, {2 * kProgressReportMiB, "(2 MiB / "},
    };
    VelmorStatistics s;
    ProgressReport report(s, false, 0);
    for (const Step& step : steps) {
        s.examinedBytes = step.examined;
        std::string line = report.nextLine(0);
        EXPECT_NE(line.find(step.shown), std::string::npos) << line;
    }
}

TEST(ProgressReport, AverageAndDurationTexts)
{
    struct Average {
        uint64_t total;
        uint64_t count;
        const char* text;
    } averages[] = {{0, 0, "0"},      {5000, 0, "0"},         {999, 1, "0.9"}, {1234, 1, "1.2"},
                    {1299, 1, "1.2"}, {2500000, 2, "1250.0"}, {3, 4, "0.0"}};
    for (const Average& a : averages)
        EXPECT_EQ(formatAverageMs(a.total, a.count), a.text) << a.total << "/" << a.count;

    struct Duration {
        uint64_t seconds;
        const char* text;
    } durations[] = {{0, "0s"},          {59, "59s"},     {60, "1m"},          {3600, "1h"},
                     {3661, "1h 1m 1s"}, {3601, "1h 1s"}, {90061, "25h 1m 1s"}};
    for (const Duration& d : durations)
        EXPECT_EQ(formatDuration(d.seconds), d.text) << d.seconds;
}

} // namespace
