#pragma once
// The progress line that the agent reads from the engine's standard output while a copy runs: numbered from 0,
// the share done (never falling, at most 100), sizes, rates, counters and operation timings. The agent takes the
// integer part of the percentage, the number after "stats: " and the one after "duration: ".
#include <cstdint>
#include <string>

struct VelmorStatistics;

// "0" without operations, else the average in milliseconds with one decimal, truncated (1,234 µs: "1.2").
std::string formatAverageMs(uint64_t totalMicroseconds, uint64_t count);
// "25h 1m 1s", "1h", "0s": the non-zero parts only; hours are not folded into days.
std::string formatDuration(uint64_t seconds);

class ProgressReport {
public:
    // With verify, examined and verified bytes together are measured against twice the expected bytes.
    ProgressReport(const VelmorStatistics& statistics, bool verify, int64_t startSeconds);

    // The next line, ended by a line feed, as the counters stand at nowSeconds.
    std::string nextLine(int64_t nowSeconds);

private:
    const VelmorStatistics& statistics_;
    const bool verify_;
    const int64_t startSeconds_;
    int lineNumber_ = 0;
    double percent_ = 0;
    uint64_t examinedBytes_ = 0;
    std::string examinedText_;
};
