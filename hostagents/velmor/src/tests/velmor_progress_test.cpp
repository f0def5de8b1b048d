#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/velmor/src/velmor_command.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

class VelmorProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        generic_ = TalvoroLogger::instance()->threshold(LogChannel::GENERIC);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::INFO, false);
        options_ = VelmorOptions::instance();
    }
    void TearDown() override
    {
        VelmorOptions::release();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, generic_, false);
    }

    // Waits, with a generous limit, until the condition holds.
    static bool eventually(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 6000; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    // The numbers and percentages of the progress lines in the text, in order.
    static std::vector<std::pair<int, std::string>> progressLines(const std::string& text)
    {
        std::vector<std::pair<int, std::string>> lines;
        std::regex line("\\[([0-9]+)\\] ([0-9.]+%)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
            lines.emplace_back(std::stoi((*it)[1].str()), (*it)[2].str());
        return lines;
    }

    VelmorOptions* options_ = nullptr;
    int generic_ = 0;
};

// Line 0 comes at once, further lines while the job holds its mutex, and one last line after the copy: numbered
// without gaps, the last one showing the counters and the time as the copy left them.
TEST_F(VelmorProgressTest, PrintsLineZeroAtOnceThenUntilTheCopyEnds)
{
    platform::testing::FakeClock clock;
    core_testing::LogCapture log;
    options_->reportProgress = 1;
    VelmorCommand command(options_, &options_->statistics);
    command.jobMutex.lock();
    command.startProgressThread();
    ASSERT_TRUE(eventually([&] { return log.text().find("[1] ") != std::string::npos; })) << log.text();
    options_->statistics.expectedBytes = 100;
    options_->statistics.examinedBytes = 100;
    options_->statistics.copiedBytes = 4096;
    clock.advance(std::chrono::seconds(25));
    command.jobMutex.unlock();
    command.stopProgressThread(false);

    auto lines = progressLines(log.text());
    ASSERT_GE(lines.size(), 3u) << log.text();
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].first, static_cast<int>(i));
    EXPECT_EQ(lines.front().second, "0.00%");
    EXPECT_EQ(lines.back().second, "100.00%");
    std::string text = log.text();
    EXPECT_NE(text.find("(stats: 4096 bytes; duration: 25 secs)\n", text.rfind("[")), std::string::npos) << text;
    EXPECT_EQ(log.text().find("Progress thread failed"), std::string::npos);
}

// A failed job interrupts the thread while it still waits out a long interval: it ends soon and quietly.
TEST_F(VelmorProgressTest, InterruptionEndsTheThreadDuringALongInterval)
{
    core_testing::LogCapture log;
    options_->reportProgress = 3600;
    VelmorCommand command(options_, &options_->statistics);
    command.jobMutex.lock();
    command.startProgressThread();
    ASSERT_TRUE(eventually([&] { return log.text().find("[0] ") != std::string::npos; }));
    command.stopProgressThread(true);
    command.jobMutex.unlock();
    EXPECT_EQ(progressLines(log.text()).size(), 1u) << log.text();
}

TEST_F(VelmorProgressTest, NoThreadWithoutAPositiveInterval)
{
    core_testing::LogCapture log;
    options_->reportProgress = 0;
    VelmorCommand command(options_, &options_->statistics);
    command.startProgressThread();
    command.stopProgressThread(false);
    EXPECT_TRUE(progressLines(log.text()).empty());
}

} // namespace
