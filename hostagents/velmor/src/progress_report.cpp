/*
 * Turns the running counters of a copy into one line of text per call of nextLine, and formats
 * averages and durations. A ProgressReport carries the line number, the highest percentage so far
 * and the last size text from one call to the next, so one object must serve the whole run. The
 * counters are loaded one by one, so the figures of a line can stem from slightly different
 * moments.
 */
#include "hostagents/velmor/src/progress_report.h"

#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/velmor_statistics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr double kProgressReportMiB = 1048576.0;

uint64_t milliseconds(const VelmorTiming& timing) { return timing.microseconds.load() / 1000; }

std::string average(const VelmorTiming& timing)
{
    return formatAverageMs(timing.microseconds.load(), timing.count.load());
}

} // namespace

std::string formatAverageMs(uint64_t totalMicroseconds, uint64_t count)
{
    // Without operations there is no average, and the division below would be by zero.
    if (count == 0)
        return "0";
    uint64_t averageMicroseconds = totalMicroseconds / count;
    // Cutting, not rounding, gives the one decimal: 5000 µs over 3 operations is 1666 µs, shown as
    // "1.6".
    return std::to_string(averageMicroseconds / 1000) + "." + std::to_string(averageMicroseconds % 1000 / 100);
}

std::string formatDuration(uint64_t seconds)
{
    uint64_t hours = seconds / 3600;
    // 3661 seconds are 1 hour, 3661 % 3600 / 60 = 1 minute and a rest of 1 second: "1h 1m 1s".
    uint64_t minutes = seconds % 3600 / 60;
    uint64_t rest = seconds % 60;
    std::string text;
    auto part = [&text](uint64_t value, const char* unit) {
        if (value == 0)
            return;
        // The blank goes in only after an earlier part, so a text without hours does not start
        // with one.
        if (!text.empty())
            text += ' ';
        text += std::to_string(value) + unit;
    };
    part(hours, "h");
    part(minutes, "m");
    part(rest, "s");
    return text.empty() ? "0s" : text;
}

ProgressReport::ProgressReport(const VelmorStatistics& statistics, bool verify, int64_t startSeconds)
    : statistics_(statistics), verify_(verify), startSeconds_(startSeconds)
{}

std::string ProgressReport::nextLine(int64_t nowSeconds)
{
    const VelmorStatistics& s = statistics_;
    uint64_t examined = s.examinedBytes.load();
    uint64_t expected = s.expectedBytes.load();
    uint64_t copied = s.copiedBytes.load();
    uint64_t verified = s.verifiedBytes.load();
    uint64_t examinedFiles = s.examinedFiles.load();

    double percent = 0;
    if (expected != 0) {
        // With 100 bytes expected, 50 examined and 30 verified, verify gives 80 * 100 / 200 = 40
        // percent. Both counts become double before the sum, so the sum cannot wrap.
        percent = verify_ ? (static_cast<double>(examined) + static_cast<double>(verified)) * 100.0 /
                                (2.0 * static_cast<double>(expected))
                          : static_cast<double>(examined) * 100.0 / static_cast<double>(expected);
    }
    // If the expected bytes grow, the raw share can drop: after 60, a new value of 45 still shows
    // 60.
    percent_ = std::min(std::max(percent, percent_), 100.0);

    std::string examinedText = formatByteSize(examined);
    std::string shownExamined = examinedText;
    // The size text moves in coarse steps: "+" tells the reader that the copy is not stuck.
    if (examined > examinedBytes_ && examinedText == examinedText_)
        shownExamined += "+";
    // Updated only after the comparison above, and kept without the "+", so that the next call
    // compares plain size texts.
    examinedBytes_ = examined;
    examinedText_ = examinedText;

    std::string verifiedText = verified != 0 ? "; " + formatByteSize(verified) + " verified" : std::string();
    // A clock that stands before the start counts as 0 seconds, which leaves all three rates at 0
    // and avoids a division by zero.
    int64_t elapsed = std::max<int64_t>(nowSeconds - startSeconds_, 0);
    double examinedRate = 0;
    uint64_t fileRate = 0;
    double copiedRate = 0;
    if (elapsed != 0) {
        examinedRate = static_cast<double>(examined) / static_cast<double>(elapsed) / kProgressReportMiB;
        // Whole files only: 59 files in 60 seconds show as 0.
        fileRate = examinedFiles / static_cast<uint64_t>(elapsed);
        copiedRate = static_cast<double>(copied) / static_cast<double>(elapsed) / kProgressReportMiB;
    }

    char text[2048];
    // The arguments must keep the order and types of the format. Text beyond the buffer would be
    // cut, not written past its end.
    std::snprintf(
        text, sizeof text,
        "[%d] %.2f%% (%s / %s; %s copied%s; %.2f examined MiB/s; %" PRIu64 " files/s; %.2f copied MiB/s) "
        "(f: %" PRIu64 "/%" PRIu64 "/%" PRIu64 "/%" PRIu64 "; d: %" PRIu64 "/%" PRIu64 "/%" PRIu64 "/%" PRIu64 ") "
        "(sr: %" PRIu64 "/%s; tr: %" PRIu64 "/%s; tw: %" PRIu64 "/%s) "
        "(se: %" PRIu64 "/%s; te: %" PRIu64 "/%s; ss: %" PRIu64 "/%s; ts: %" PRIu64 "/%s; so: %" PRIu64
        "/%s; to: %" PRIu64 "/%s; ac: %" PRIu64 "/%s) (stats: %" PRIu64 " bytes; duration: %" PRId64 " secs)\n",
        lineNumber_, percent_, shownExamined.c_str(), formatByteSize(expected).c_str(), formatByteSize(copied).c_str(),
        verifiedText.c_str(), examinedRate, fileRate, copiedRate, examinedFiles, s.copiedFiles.load(),
        s.metadataUpdatedFiles.load(), s.deletedFiles.load(), s.examinedDirectories.load(), s.createdDirectories.load(),
        s.metadataUpdatedDirectories.load(), s.deletedDirectories.load(), milliseconds(s.sourceReads),
        average(s.sourceReads).c_str(), milliseconds(s.targetReads), average(s.targetReads).c_str(),
        milliseconds(s.targetWrites), average(s.targetWrites).c_str(), milliseconds(s.sourceEnumerations),
        average(s.sourceEnumerations).c_str(), milliseconds(s.targetEnumerations),
        average(s.targetEnumerations).c_str(), milliseconds(s.sourceStats), average(s.sourceStats).c_str(),
        milliseconds(s.targetStats), average(s.targetStats).c_str(), milliseconds(s.sourceOpens),
        average(s.sourceOpens).c_str(), milliseconds(s.targetOpens), average(s.targetOpens).c_str(),
        milliseconds(s.aclCopies), average(s.aclCopies).c_str(), copied, elapsed);
    ++lineNumber_;
    return text;
}
