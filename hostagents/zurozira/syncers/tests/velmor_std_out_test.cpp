/*
 * Feeds the reader of the engine's output one line at a time and checks what each line leaves
 * behind. A line in the engine's own form updates the syncer, its execution result or the list of
 * skipped files; other text is only logged. The reader also passes a stop request from the syncer
 * on to the process runner, and it does so when a line arrives.
 */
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
    // Sizes, progress and messages stay in a syncer, so each case takes a new one. The journal
    // belongs to the fixture and outlives the syncers that tests hold as locals.
    std::unique_ptr<TestSmartSyncer> makeSyncer()
    {
        return std::make_unique<TestSmartSyncer>(journal_, syncers_testing::TestSyncerSetup{});
    }

    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
};

// A line as the engine's logger writes it: time stamp, channel, level padded with blanks, thread, one blank.
std::string engine(const std::string& text, const char* channelAndLevel = "GEN-INFO  ")
{
    // The level fills five places and a blank follows, hence two blanks after INFO but one after
    // DEBUG.
    return std::string("2026-12-14 07:00:00.000 ") + channelAndLevel + "[17] " + text + "\n";
}

// The lines to write, then the state expected after the last of them. The first three numbers are
// read from the syncer, the rest from its execution result.
struct ParseCase {
    const char* name;
    std::vector<std::string> lines;
    int64_t bytesCopied;
    int64_t applicationSize;
    int64_t applicationReservedSize;
    int32_t progress;
    // Comes from the statistics of a progress line and is separate from bytesCopied: "Bytes
    // Copied: 4096 bytes" leaves it at 0, and a progress line with 9000 bytes leaves bytesCopied
    // at 0.
    uint64_t resultBytes;
    double duration;
    std::string message;
};

TEST_F(VelmorStdOutTest, ResultLinesFillTheSyncerAndItsResult)
{
    // The whole text must fit its form: "Bytes Copied: 70" lacks the unit and "Application-size:
    // 50 and more" has a rest, so neither counts. Percentages are cut, not rounded: 0.50 gives 0
    // and 55.99 gives 55. After 40.25 the lower 12.00 does not pull the progress back. Distinct
    // error texts are joined by ". ".
    const ParseCase cases[] = {
        {"sizes and bytes copied",
         {engine("Application-size: 1234"), engine("Application-Reserved-size: 99"),
          engine("Bytes Copied: 4096 bytes")},
         4096,
         1234,
         99,
         0,
         0,
         0.0,
         ""},
        {"the byte count of the copied-files line is the one in parentheses",
         {engine("Copied 8 files (32768 bytes)")},
         32768,
         0,
         0,
         0,
         0,
         0.0,
         ""},
        {"a copied-files line without parentheses sets nothing", {engine("Copied 8 files")}, 0, 0, 0, 0, 0, 0.0, ""},
        {"zero and unreadable numbers change nothing",
         {engine("Bytes Copied: 500 bytes"), engine("Bytes Copied: 0 bytes"), engine("Bytes Copied: lots"),
          engine("Application-size: x")},
         500,
         0,
         0,
         0,
         0,
         0.0,
         ""},
        {"the engine's log prefix is skipped, whatever its channel, level and thread",
         {"2026-12-14 07:00:00.000 VEL-INFO  [17] Bytes Copied: 777 bytes\n",
          "2026-12-14 07:00:00.000 VEL-WARN  [4711] ErrorInfo: prefixed error\n"},
         777,
         0,
         0,
         0,
         0,
         0.0,
         "prefixed error"},
        // What a name or another text could make of a line, and the child's lines without the engine's prefix.
        {"only the engine's own form is a result line",
         {"Bytes Copied: 10 bytes\n", "Application-size: 10\n", "ErrorInfo: not the engine's\n",
          "1234 [1] Bytes Copied: 777 bytes\n", "2026-12-14 07:00:00.000 [1] Bytes Copied: 20 bytes\n",
          "2026-12-14 07:00:00.000 GEN-DEBUG [17]   Application-size: 30\n",
          "2026-12-14 07:00:00.000 GEN-INFO  [17]Bytes Copied: 40 bytes\n", engine("Application-size: 50 and more"),
          engine("Application-Reserved-size:   60 bytes"), engine("Bytes Copied: 70"),
          engine("Copied 8 files (80 bytes) twice"), engine("ErrorInfo:glued"), engine("x Bytes Copied: 90 bytes")},
         0,
         0,
         0,
         0,
         0,
         0.0,
         ""},
        {"error texts are trimmed, blank ones and repeats are not added",
         {engine("ErrorInfo:   disk full \r"), engine("ErrorInfo:   "), engine("ErrorInfo: disk full"),
          engine("ErrorInfo: second")},
         0,
         0,
         0,
         0,
         0,
         0.0,
         "disk full. second"},
        {"progress only rises and below one percent is nothing",
         {engine("[1] 0.50% (stats: 100 bytes; duration: 1 secs)"),
          engine("[2] 40.25% (stats: 4000 bytes; duration: 2 secs)"),
          engine("[3] 12.00% (stats: 2000 bytes; duration: 3 secs)"),
          engine("[4] 55.99% (stats: 9000 bytes; duration: 4 secs)")},
         0,
         0,
         0,
         55,
         9000,
         4.0,
         ""},
        {"a progress line without statistics moves only the percentage",
         {engine("[1] 30.00% (files: 3)")},
         0,
         0,
         0,
         30,
         0,
         0.0,
         ""},
        {"lines that only look like progress are ignored",
         {engine("[x] 50.00% (stats: 1 bytes; duration: 1 secs)"), engine("[1]50.00%"), engine("[1] 50%"),
          engine("progress 50.00%"), "[1] 50.00% (stats: 1 bytes; duration: 1 secs)\n"},
         0,
         0,
         0,
         0,
         0,
         0.0,
         ""},
        {"a last piece without a line feed is read",
         {"2026-12-14 07:00:00.000 GEN-INFO  [17] Bytes Copied: 42 bytes"},
         42,
         0,
         0,
         0,
         0,
         0.0,
         ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto syncer = makeSyncer();
        // Declared before the reader, which holds its address, so that it is destroyed after it.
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
        // An exact comparison works here because the expected values, 0.0 and 4.0, have exact
        // binary forms.
        EXPECT_EQ(result.getDuration(), c.duration);
        EXPECT_EQ(result.getMessage(), c.message);
        // Reading output never decides the outcome: even a line with an error text leaves the
        // status unset.
        EXPECT_EQ(result.getStatus(), ExecutionResult::kStatusUnset);
        EXPECT_TRUE(skipped.empty());
    }
}

// A tab parts the path from the reason, and a line without a reason is left out. Of the seven
// lines three are kept: b.txt and a.txt share one reason in the order they came, not sorted by
// name.
TEST_F(VelmorStdOutTest, SkippedFilesGatherUnderTheirReasonInArrivalOrder)
{
    auto syncer = makeSyncer();
    SkippedFiles skipped;
    VelmorStdOut output(syncer.get(), &skipped);
    output.write(engine("SkippedFile: C:\\b.txt\taccess denied", "VEL-INFO  "));
    output.write(engine("SkippedFile: C:\\no-reason.txt", "VEL-INFO  "));
    output.write(engine("SkippedFile: C:\\a.txt\taccess denied", "VEL-INFO  "));
    // A name with an escaped tab and line break is one path.
    output.write(engine("SkippedFile: C:\\c\\t.txt\\n\tin use", "VEL-INFO  "));
    // Not the engine's form: glued to the keyword, two tabs, no prefix.
    output.write(engine("SkippedFile:C:\\d.txt\taccess denied", "VEL-INFO  "));
    output.write(engine("SkippedFile: C:\\e.txt\tin use\twith a tab", "VEL-INFO  "));
    output.write("SkippedFile: C:\\f.txt\taccess denied\n");
    EXPECT_EQ(skipped, (SkippedFiles{{"access denied", {"C:\\b.txt", "C:\\a.txt"}}, {"in use", {"C:\\c\\t.txt\\n"}}}));
}

TEST_F(VelmorStdOutTest, EveryLineIsLoggedAtPassAndSeveralLinesAtOnceAreRefused)
{
    auto syncer = makeSyncer();
    VelmorStdOut output(syncer.get(), nullptr);
    // engine() gives the first line its prefix and the last its line feed; the second line carries
    // its own prefix. Each would count alone, yet the total stays 0, so neither is taken.
    output.write(engine("Bytes Copied: 10 bytes\n2026-12-14 07:00:00.000 GEN-INFO  [17] Bytes Copied: 20 bytes"));
    output.write("some engine text\n");
    EXPECT_EQ(syncer->getBytesCopied(), 0);
    std::string text = log_.text();
    EXPECT_NE(text.find("More than one line of output was passed to VelmorStdOut::write"), std::string::npos);
    EXPECT_NE(text.find("some engine text"), std::string::npos);
}

TEST_F(VelmorStdOutTest, AStopRequestRaisesTheRunnersQuitFlagAtTheNextLine)
{
    auto syncer = makeSyncer();
    // The runner is never started, as only its flag matters. It is declared before the reader that
    // it is attached to and so outlives it.
    ChildProcessRunner runner(std::vector<std::string>{"true"}, nullptr, nullptr);
    VelmorStdOut output(syncer.get(), nullptr);
    output.attach(runner, runner);
    output.write(engine("[1] 10.00%"));
    EXPECT_FALSE(runner.quitRequested.load());
    // The request alone does not reach the runner. The flag is checked when a line is written, so
    // an engine that prints nothing would not notice the stop through this path.
    syncer->requestStop();
    output.write(engine("[1] 20.00%"));
    EXPECT_TRUE(runner.quitRequested.load());
}

} // namespace
