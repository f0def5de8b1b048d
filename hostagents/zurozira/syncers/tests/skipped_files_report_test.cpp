#include "hostagents/zurozira/syncers/skipped_files_report.h"

#include <gtest/gtest.h>

namespace {

TEST(SkippedFilesReportTest, NothingSkippedGivesNoReport) { EXPECT_EQ(buildSkippedFilesReport({}), ""); }

TEST(SkippedFilesReportTest, SevenPathsOfOneReasonListTheFirstFiveSortedThenTheLogLine)
{
    SkippedFiles skipped;
    skipped["open for write"] = {"C:\\data\\g.txt",   "C:\\Data\\B.txt", "C:\\data\\\\a.txt", "c:\\data\\e.txt",
                                 "C:\\data\\d.txt\\", "C:\\data\\f.txt", "C:\\DATA\\c.txt"};
    EXPECT_EQ(buildSkippedFilesReport(skipped),
              "Skipped 7 files that will be retried on the next backup because: open for write:"
              "\n- C:\\data\\\\a.txt\n- C:\\Data\\B.txt\n- C:\\DATA\\c.txt\n- C:\\data\\d.txt\\\n- c:\\data\\e.txt"
              "\n... see ZurOzira.log for full details ...");
}

TEST(SkippedFilesReportTest, ReasonsFollowInAscendingOrderOnLinesOfTheirOwn)
{
    SkippedFiles skipped;
    skipped["sharing violation"] = {"C:\\b"};
    skipped["access denied"] = {"C:\\z", "C:\\y"};
    EXPECT_EQ(buildSkippedFilesReport(skipped),
              "Skipped 2 files that will be retried on the next backup because: access denied:\n- C:\\y\n- C:\\z\n"
              "Skipped 1 files that will be retried on the next backup because: sharing violation:\n- C:\\b");
}

} // namespace
