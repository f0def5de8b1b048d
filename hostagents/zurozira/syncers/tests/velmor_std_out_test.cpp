#include "hostagents/zurozira/syncers/velmor_std_out.h"

#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/syncers/testing/test_smart_syncer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using syncers_testing::TestSmartSyncer;

class VelmorStdOutTest : public ::testing::Test {
protected:
    std::unique_ptr<TestSmartSyncer> makeSyncer()
    {
        return std::make_unique<TestSmartSyncer>(journal_, syncers_testing::TestSyncerSetup{});
    }

    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
};

struct ParseCase {
    const char* name;
    std::vector<std::string> lines;
    int64_t bytesCopied;
    int64_t applicationSize;
    int64_t applicationReservedSize;
    int32_t progress;
    uint64_t resultBytes;
    double duration;
    std::string message;
};

TEST_F(VelmorStdOutTest, ResultLinesFillTheSyncerAndItsResult)
{
    const ParseCase cases[] = {
        {"sizes and bytes copied",
         {"Application-size: 1234\n", "Application-Reserved-size:   99 bytes\n", "Bytes Copied: 4096 bytes\n"},
         4096,
         1234,
         99,
         0,
         0,
         0.0,
         ""},
        {"the byte count of the copied-files line is the one in parentheses",
         {"Copied 8 files (32768 bytes)\n"},
         32768,
         0,
         0,
         0,
         0,
         0.0,
         ""},
        {"a copied-files line without parentheses sets nothing", {"Copied 8 files\n"}, 0, 0, 0, 0, 0, 0.0, ""},
        {"zero and unreadable numbers change nothing",
         {"Bytes Copied: 500\n", "Bytes Copied: 0\n", "Bytes Copied: lots\n", "Application-size: x\n"},
         500,
         0,
         0,
         0,
         0,
         0.0,
         ""},
        {"the engine's log prefix is skipped",
         {"2026-12-14 07:00:00.000 VEL-INFO  [17]   Bytes Copied: 777\n",
          "2026-12-14 07:00:00.000 VEL-INFO  [17] ErrorInfo: prefixed error\n"},
         777,
         0,
         0,
         0,
         0,
         0.0,
         "prefixed error"},
        {"a prefix needs the time stamp", {"1234 [1] Bytes Copied: 777\n"}, 0, 0, 0, 0, 0, 0.0, ""},
        {"error texts are trimmed, blank ones and repeats are not added",
         {"ErrorInfo:   disk full \r\n", "ErrorInfo:   \n", "ErrorInfo: disk full\n", "ErrorInfo: second\n"},
         0,
         0,
         0,
         0,
         0,
         0.0,
         "disk full. second"},
        {"progress only rises and below one percent is nothing",
         {"[1] 0.50% (stats: 100 bytes; duration: 1 secs)\n", "[2] 40.25% (stats: 4000 bytes; duration: 2 secs)\n",
          "[3] 12.00% (stats: 2000 bytes; duration: 3 secs)\n", "[4] 55.99% (stats: 9000 bytes; duration: 4 secs)\n"},
         0,
         0,
         0,
         55,
         9000,
         4.0,
         ""},
        {"a progress line without statistics moves only the percentage",
         {"[1] 30.00% (files: 3)\n"},
         0,
         0,
         0,
         30,
         0,
         0.0,
         ""},
        {"lines that only look like progress are ignored",
         {"[x] 50.00% (stats: 1 bytes; duration: 1 secs)\n", "[1]50.00%\n", "[1] 50%\n", "progress 50.00%\n"},
         0,
         0,
         0,
         0,
         0,
         0.0,
         ""},
        {"a last piece without a line feed is read", {"Bytes Copied: 42"}, 42, 0, 0, 0, 0, 0.0, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto syncer = makeSyncer();
        SkippedFiles skipped;
        VelmorStdOut output(syncer.get(), &skipped);
        for (const std::string& line : c.lines)
            output.write(line);
        EXPECT_EQ(syncer->getBytesCopied(), c.bytesCopied);
        EXPECT_EQ(syncer->getApplicationSize(), c.applicationSize);
        EXPECT_EQ(syncer->getApplicationReservedSize(), c.applicationReservedSize);
        ExecutionResult result = syncer->getExecutionResult();
        EXPECT_EQ(result.getProgress(), c.progress);
        EXPECT_EQ(result.getBytesCopied(), c.resultBytes);
        EXPECT_EQ(result.getDuration(), c.duration);
        EXPECT_EQ(result.getMessage(), c.message);
        EXPECT_EQ(result.getStatus(), ExecutionResult::kStatusUnset);
        EXPECT_TRUE(skipped.empty());
    }
}

TEST_F(VelmorStdOutTest, SkippedFilesGatherUnderTheirReasonInArrivalOrder)
{
    auto syncer = makeSyncer();
    SkippedFiles skipped;
    VelmorStdOut output(syncer.get(), &skipped);
    output.write("SkippedFile: C:\\b.txt\taccess denied\n");
    output.write("SkippedFile: C:\\no-reason.txt\n");
    output.write("2026-12-14 07:00:00.000 VEL-PASS  [3] SkippedFile:C:\\a.txt\taccess denied\n");
    output.write("SkippedFile: C:\\c.txt\tin use\twith a tab\n");
    EXPECT_EQ(skipped,
              (SkippedFiles{{"access denied", {"C:\\b.txt", "C:\\a.txt"}}, {"in use\twith a tab", {"C:\\c.txt"}}}));
}

TEST_F(VelmorStdOutTest, EveryLineIsLoggedAtPassAndSeveralLinesAtOnceAreRefused)
{
    auto syncer = makeSyncer();
    VelmorStdOut output(syncer.get(), nullptr);
    output.write("Bytes Copied: 10\nBytes Copied: 20\n");
    output.write("some engine text\n");
    EXPECT_EQ(syncer->getBytesCopied(), 0);
    std::string text = log_.text();
    EXPECT_NE(text.find("More than one line of output was passed to VelmorStdOut::write"), std::string::npos);
    EXPECT_NE(text.find("some engine text"), std::string::npos);
}

TEST_F(VelmorStdOutTest, AStopRequestRaisesTheRunnersQuitFlagAtTheNextLine)
{
    auto syncer = makeSyncer();
    ChildProcessRunner runner(std::vector<std::string>{"true"}, nullptr, nullptr);
    VelmorStdOut output(syncer.get(), nullptr);
    output.attach(runner, runner);
    output.write("[1] 10.00%\n");
    EXPECT_FALSE(runner.quitRequested.load());
    syncer->requestStop();
    output.write("[1] 20.00%\n");
    EXPECT_TRUE(runner.quitRequested.load());
}

} // namespace
