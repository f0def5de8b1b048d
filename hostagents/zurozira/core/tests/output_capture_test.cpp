/*
 * Captures the process's own stdout and stderr and checks that whole lines reach the callback or
 * the log channel meant for them. Lines arrive asynchronously, so tests write, wait for the
 * expected result and then call stopCapture, which delivers an unfinished line and gives the
 * stream its descriptor back.
 */
#include "hostagents/zurozira/core/output_capture.h"

#include "hostagents/zurozira/core/tests/log_test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <unistd.h>

namespace {

using namespace logtest;

class OutputCaptureTest : public LoggerTest {
protected:
    // Both streams belong to the whole process, so they are restored even after a failed test, and
    // before the base class closes the log the callbacks write to. stopCapture therefore has to
    // accept a stream that is not being captured.
    void TearDown() override
    {
        stopCapture(stdoutStreamInfo);
        stopCapture(stderrStreamInfo);
        LoggerTest::TearDown();
    }
};

TEST_F(OutputCaptureTest, LinesOfBothStreamsLandOnTheirChannels)
{
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 5, -1, -1), 0);
    ASSERT_EQ(startCapture(stdoutStreamInfo, logStdoutLine), 0);
    ASSERT_EQ(startCapture(stderrStreamInfo, logStderrLine), 0);
    // A stream already captured is refused with 1, and the first capture carries on.
    EXPECT_EQ(startCapture(stdoutStreamInfo, logStdoutLine), 1);

    std::printf("partial ");
    // Sends the half line off without a line feed; it must be held until the rest comes and be
    // logged as one line.
    std::fflush(stdout);
    std::printf("line\nsecond line\n");
    std::fprintf(stderr, "from stderr\n");
    // Written straight to the descriptor, as a library or a child might.
    (void)!::write(1, "raw write\n", 10);

    ASSERT_TRUE(waitFor([&] { return readFile(logFile()).find("] raw write") != std::string::npos; }));
    ASSERT_TRUE(waitFor([&] { return readFile(logFile()).find("] from stderr") != std::string::npos; }));
    stopCapture(stdoutStreamInfo);
    stopCapture(stderrStreamInfo);

    std::string log = readFile(logFile());
    EXPECT_NE(log.find("OUT-INFO  ["), std::string::npos);
    EXPECT_NE(log.find("] partial line\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] second line\r\n"), std::string::npos);
    EXPECT_NE(log.find("ERR-WARN  ["), std::string::npos);
    EXPECT_NE(log.find("] from stderr\r\n"), std::string::npos);
}

TEST_F(OutputCaptureTest, PartialLineWaitsForItsLineFeed)
{
    // Guards lines, because the callback may run on another thread while the test counts.
    std::mutex mutex;
    std::vector<std::string> lines;
    ASSERT_EQ(startCapture(stdoutStreamInfo,
                           [&](const std::string& line) {
                               std::lock_guard<std::mutex> lock(mutex);
                               lines.push_back(line);
                           }),
              0);
    std::printf("abc");
    std::fflush(stdout);
    std::printf("def\n\nxyz\n");
    std::printf("tail without feed");
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    };
    // The three complete lines are "abcdef", the empty one and "xyz"; the tail has no line feed
    // and comes only with the stop.
    ASSERT_TRUE(waitFor([&] { return count() >= 3; }));
    // Stopping hands on what was still pending, and the stream writes to its own descriptor again.
    stopCapture(stdoutStreamInfo);
    // Read without the mutex, which relies on no callback running once stopCapture has returned.
    EXPECT_EQ(lines, (std::vector<std::string>{"abcdef", "", "xyz", "tail without feed"}));
    EXPECT_EQ(stdoutStreamInfo.savedDescriptor, -1);
    // Capturing again works after a stop.
    ASSERT_EQ(startCapture(stdoutStreamInfo, [](const std::string&) {}), 0);
    stopCapture(stdoutStreamInfo);
}

TEST_F(OutputCaptureTest, StreamlessInfoIsRefused)
{
    StreamInfo none(nullptr);
    EXPECT_EQ(startCapture(none, [](const std::string&) {}), 2);
}

} // namespace
