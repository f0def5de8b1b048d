/*
 * Checks how the disk stats text of an earlier job is parsed, how many bytes the next job should
 * expect, and how list files are written and read back. The parse result is the struct the
 * estimate takes, so a rejected text gives zeros and the estimate falls back to what the source
 * holds now. The list test works on real files and so needs the platform root fixture.
 */
#include "hostagents/velmor/src/job_state_files.h"

#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The first and third fields count: "10, 20, 30" gives 10 used and 30 examined. One trailing line
// end closes the last line, a second one leaves an empty last line and so zeros.
TEST(JobStateFiles, OnlyTheLastDiskStatsLineCounts)
{
    struct Case {
        const char* text;
        uint64_t sourceUsed;
        uint64_t examined;
        bool warned;
    } cases[] = {
        {"", 0, 0, false},
        {"1, 2, 3, 4, 5\r\n", 1, 3, false},
        {"1, 2, 3, 4, 5\r\n10, 20, 30, 40, 50\r\n", 10, 30, false},
        {"10, 20, 30\n", 10, 30, false},
        {"1, 2, 3, 4, 5\r\n7, 8\r\n", 0, 0, false},           // fewer than three fields: zeros, no message
        {"1, 2, 3, 4, 5\r\nabc, 2, 3, 4, 5\r\n", 0, 0, true}, // not a number: zeros with the message
        {"1, 2, 3, 4, 5\r\n1, 2, -3, 4, 5\r\n", 0, 0, true},  // a count is never negative
        {"1, 2, 3, 4, 5\r\n\r\n", 0, 0, false},               // an empty last line
        {"18446744073709551615,0,18446744073709551615", std::numeric_limits<uint64_t>::max(),
         std::numeric_limits<uint64_t>::max(), false},
    };
    for (const Case& c : cases) {
        core_testing::LogCapture log;
        PreviousDiskStats previous = parseDiskStats(c.text);
        EXPECT_EQ(previous.sourceUsedBytes, c.sourceUsed) << c.text;
        EXPECT_EQ(previous.examinedBytes, c.examined) << c.text;
        bool warned = log.text().find("into disk stats, resetting to zero") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.text << log.text();
    }
}

// A backup expects examined plus the change in used space, held within 0 and the largest uint64_t:
// 100 examined with 200 used before and 190 now gives 90. A restore takes the examined bytes, or
// the used bytes now when that count is zero.
TEST(JobStateFiles, ExpectedBytesFollowTheChangeOfTheSource)
{
    struct Case {
        bool restore;
        uint64_t previousUsed;
        uint64_t previousExamined;
        uint64_t usedNow;
        uint64_t expected;
    } cases[] = {
        {false, 0, 0, 70 * kGiB, 70 * kGiB},                    // first job: what the source holds
        {false, 200 * kGiB, 100 * kGiB, 190 * kGiB, 90 * kGiB}, // source 10 GiB smaller
        {false, 200 * kGiB, 100 * kGiB, 215 * kGiB, 115 * kGiB},
        {false, 200 * kGiB, 10 * kGiB, 150 * kGiB, 0}, // shrank by more than was examined: not a wrap
        {false, 5, 0, 3, 0},
        {false, 0, std::numeric_limits<uint64_t>::max(), 10, std::numeric_limits<uint64_t>::max()},
        {true, 200 * kGiB, 100 * kGiB, 190 * kGiB, 100 * kGiB}, // a restore expects what was examined
        {true, 200 * kGiB, 0, 190 * kGiB, 190 * kGiB},
    };
    for (const Case& c : cases) {
        PreviousDiskStats previous;
        previous.sourceUsedBytes = c.previousUsed;
        previous.examinedBytes = c.previousExamined;
        EXPECT_EQ(expectedJobBytes(c.restore, previous, c.usedNow), c.expected)
            << c.restore << " " << c.previousUsed << " " << c.previousExamined << " " << c.usedNow;
    }
}

// GoogleTest does not allow TEST and TEST_F in one suite, hence a suite name of its own.
class JobStateListFiles : public VelmorPlatformRoot {};

TEST_F(JobStateListFiles, ListsRoundTripAndAnEmptyListDeletesTheFile)
{
    const std::wstring file = L"C:\\data\\start_paths";
    writeWideListFile(file, {L"C:\\b dir", L"C:\\a\\", L"C:\\\xe9t\xe9"});
    std::ifstream in(hostFile("start_paths"), std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    EXPECT_EQ(raw.str(), "C:\\b dir\r\nC:\\a\\\r\nC:\\\xc3\xa9t\xc3\xa9\r\n");

    // The stale entry must vanish: reading replaces the set's contents instead of adding to them.
    std::set<std::wstring> entries = {L"stale"};
    readListFile(file, entries);
    EXPECT_EQ(entries, (std::set<std::wstring>{L"C:\\b dir", L"C:\\a\\", L"C:\\\xe9t\xe9"}));
    // Read as paths, "C:\a\" loses its trailing backslash, which the plain read above keeps.
    std::set<std::wstring> paths;
    readPathListFile(file, paths);
    EXPECT_EQ(paths, (std::set<std::wstring>{L"C:\\b dir", L"C:\\a", L"C:\\\xe9t\xe9"}));

    writeListFile(file, {});
    EXPECT_FALSE(std::filesystem::exists(hostFile("start_paths")));
    // The set still holds three entries here, so a missing file must clear it without an error.
    readListFile(file, entries);
    EXPECT_TRUE(entries.empty());
}

} // namespace
