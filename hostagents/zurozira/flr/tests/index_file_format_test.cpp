/*
 * Checks the text forms that the index file is made of: file times turned into milliseconds, entry
 * prefixes, the previous-time line and paths with forward slashes. Each test calls plain functions
 * with fixed input and compares the result. The last one covers the check that keeps a path from
 * breaking an entry line in two.
 */
#include "hostagents/zurozira/flr/index_file_format.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kEpoch = 116444736000000000LL; // 1970-01-01 as a Windows file time

// A file time counts steps of 100 ns, so 10000 make a millisecond: 19999 / 10000 gives 1, and
// -19999 gives -1, not -2.
TEST(IndexFileFormat, FileTimesBecomeMillisecondsSince1970TruncatedTowardZero)
{
    struct Case {
        uint64_t fileTime;
        int64_t expected;
    } cases[] = {
        {kEpoch, 0},
        {kEpoch + 10000000, 1000}, // 00:00:01 UTC
        {kEpoch + 19999, 1},       // 1.9999 ms
        {kEpoch - 19999, -1},      // before 1970: toward zero, not down
        {0, -11644473600000LL},    // an unset time
        {kEpoch + 15000000000000000ULL, 1500000000000LL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(indexTimeFromFileTime(c.fileTime), c.expected) << c.fileTime;
}

TEST(IndexFileFormat, EntryLinesHeaderAndPaths)
{
    EXPECT_EQ(indexEntryPrefix('C', 1024, 1000, -5, 'F'), "C 1024 1000 -5 F ");
    EXPECT_EQ(indexEntryPrefix('D', -1, -1, -1, 'L'), "D -1 -1 -1 L ");
    EXPECT_EQ(indexEntryPrefix('M', INT64_MAX, INT64_MIN, 0, 'D'), "M 9223372036854775807 -9223372036854775808 0 D ");
    EXPECT_EQ(indexPreviousTimeLine(1700000000), "PREV_CDATE 1700000000000\n");
    EXPECT_EQ(indexPreviousTimeLine(-2), "PREV_CDATE -2000\n");
    EXPECT_EQ(indexPathText("C:\\dir with spaces\\a.txt"), "C:/dir with spaces/a.txt");
    EXPECT_EQ(indexPathText("\\\\server\\share\\\xc3\xa9t\xc3\xa9"), "//server/share/\xc3\xa9t\xc3\xa9");
}

TEST(IndexFileFormat, PathsWithLineBreaksCannotStandInAnEntry)
{
    EXPECT_TRUE(isIndexablePath("C:/a b/c.txt"));
    EXPECT_TRUE(isIndexablePath("C:/tab\there"));
    EXPECT_FALSE(isIndexablePath("C:/evil\nC 0 0 0 F C:/forged"));
    EXPECT_FALSE(isIndexablePath("C:/cr\r"));
}

} // namespace
