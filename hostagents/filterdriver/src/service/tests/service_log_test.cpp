/*
 * Checks the service log from the caller's side: which messages are written, how a line looks,
 * when buffered text reaches the file and how full logs are rolled. The log does its flushing,
 * configuration watching and rolling on threads of its own, which wait on a fake clock. The tests
 * keep in step with them by awaiting the nth wait of a given length: 3 s for a pending flush, 60 s
 * when no flush is pending and 1800 s between size checks. Most checks of the file's text come
 * after the log is closed, so that buffered lines are in it.
 */
#include "hostagents/filterdriver/src/service/service_log.h"

#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/filterdriver/src/service/tests/ebr_test_root.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/testing/fake_clock.h"

#include <gtest/gtest.h>

#include <regex>

namespace fs = std::filesystem;

namespace {

using ebr_testing::EbrTestRoot;
using namespace std::chrono_literals;

const std::wstring kServiceLogPath = L"C:\\Program Files\\Talvoro\\log\\ebrservice.log";
// A regular expression for the local date and time with milliseconds; the level and the thread
// number follow it.
const char kLinePrefix[] = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";

class ServiceLogTest : public EbrTestRoot {
protected:
    // The log must be closed before the root is torn down, as its file and the watched
    // configuration folder lie inside that root. Tests that closed it themselves close it a second
    // time here.
    void TearDown() override
    {
        ebr::CloseServiceLog();
        EbrTestRoot::TearDown();
    }
    fs::path logFile() const { return install() / "log" / "ebrservice.log"; }
    fs::path rolled(int n) const { return install() / "log" / ("ebrservice.log." + std::to_string(n)); }
    std::string thread() const { return std::to_string(platform::getCurrentThreadId()); }

    // A member, so that it outlives the log's threads, which TearDown stops.
    platform::testing::FakeClock clock;
};

TEST_F(ServiceLogTest, LinesCarryTimeLevelAndThreadAndKeepTheLastError)
{
    // General lets everything through and bitmap starts at warn, so of the five messages below the
    // bitmap info one must be missing.
    writeFile(install() / "config" / "connector.conf", "ebrservicelog=trace\nebrservicelog:bitmap=warn\n");
    ebr::OpenServiceLog(kServiceLogPath);
    ASSERT_TRUE(ebr::ServiceLogIsOpen());
    platform::setLastError(1234);
    ebr::LogMessage(ebr::kGeneralTrace, "trace %d\n", 1);
    ebr::LogMessage(ebr::kGeneralInfo, "info %s\n", std::wstring(L"wide"));
    ebr::LogMessage(ebr::kBitmapInfo, "switched off\n");
    ebr::LogMessage(ebr::kBitmapWarn, "warn %hs\n", "narrow");
    ebr::LogMessage(ebr::kBitmapError, "error 0x%016I64x\n", uint64_t{0xabc});
    EXPECT_EQ(platform::getLastError(), 1234u);
    ebr::CloseServiceLog();

    // The match covers the whole text, so an extra line would fail it. Level names are padded to
    // five characters, hence the two spaces after INFO and WARN, and the "\n" of a message is
    // written as "\r\n".
    const std::string expected = std::string("^") + kLinePrefix + "TRACE \\[" + thread() + "\\] trace 1\r\n" +
                                 kLinePrefix + "INFO  \\[" + thread() + "\\] info wide\r\n" + kLinePrefix +
                                 "WARN  \\[" + thread() + "\\] warn narrow\r\n" + kLinePrefix + "ERROR \\[" +
                                 thread() + "\\] error 0x0000000000000abc\r\n$";
    const std::string text = readFile(logFile());
    EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
    // The local time of the test clock.
    const platform::SystemTime now = platform::getLocalTime();
    char date[32];
    std::snprintf(date, sizeof date, "%04u-%02u-%02u %02u:%02u:%02u.", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    // A search limited to position 0 is a prefix test. The milliseconds are left out of the
    // comparison.
    EXPECT_EQ(text.rfind(date, 0), 0u) << text;
}

TEST_F(ServiceLogTest, WithoutALogEveryLevelGoesToStandardOutputWithoutPrefix)
{
    platform::setLastError(87);
    ::testing::internal::CaptureStdout();
    // On standard output a message keeps its bare "\n", and the caller's last error survives as it
    // does with an open log.
    ebr::LogMessage(ebr::kGeneralTrace, "trace %u\n", 7u);
    ebr::LogMessage(ebr::kDriverCommError, "error %s\n", std::wstring(L"x"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "trace 7\nerror x\n");
    EXPECT_EQ(platform::getLastError(), 87u);
}

TEST_F(ServiceLogTest, WithoutConnectorConfOnlyGeneralTraceToWarnAreWrittenUntilTheFileAppears)
{
    ebr::OpenServiceLog(kServiceLogPath);
    // Bits 0 to 3 are the general channel's trace, debug, info and warn. Error is bit 4, so it is
    // off until a configuration has been read.
    EXPECT_EQ(ebr::LevelMask(), 15u);
    ebr::LogMessage(ebr::kGeneralError, "not written\n");
    ebr::LogMessage(ebr::kGeneralWarn, "written\n");
    ASSERT_TRUE(clock.awaitWait(3s, 1)); // the watch thread took the flush request and waits

    // Written beside and renamed in: the folder sees one change, with the whole file.
    writeFile(root_.path() / "connector.conf.new", "ebrservicelog=error\n");
    fs::rename(root_.path() / "connector.conf.new", install() / "config" / "connector.conf");
    ASSERT_TRUE(clock.awaitWait(3s, 2)); // read, and waiting again
    // General is down to its error bit, 0x10, while the channels without a key take the info
    // default, 0x380 and 0x7000: together 0x7390.
    EXPECT_EQ(ebr::LevelMask(), 0x7390u);
    ebr::LogMessage(ebr::kGeneralError, "now written\n");
    ebr::CloseServiceLog();
    const std::string text = readFile(logFile());
    EXPECT_EQ(text.find("not written"), std::string::npos);
    // The leading bracket ties the match to the start of a message; plain "written" would also be
    // found in "now written".
    EXPECT_NE(text.find("] written\r\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR [" + thread() + "] now written\r\n"), std::string::npos);
}

TEST_F(ServiceLogTest, ALineReachesTheFileThreeSecondsAfterTheLastWrite)
{
    ebr::OpenServiceLog(kServiceLogPath);
    // Lets the thread settle into its idle wait first, so that the 3 s wait seen next comes from
    // the message below.
    ASSERT_TRUE(clock.awaitWait(60s, 1));
    ebr::LogMessage(ebr::kGeneralInfo, "pending line\n");
    ASSERT_TRUE(clock.awaitWait(3s, 1));
    EXPECT_EQ(readFile(logFile()).find("pending line"), std::string::npos); // still in the stream's buffer
    clock.advance(3s);
    // The return to the idle wait shows that the flush is over; reading the file straight after
    // advancing the clock would race with it.
    ASSERT_TRUE(clock.awaitWait(60s, 2));
    EXPECT_NE(readFile(logFile()).find("pending line\r\n"), std::string::npos);
}

TEST_F(ServiceLogTest, ALogOverTheLimitIsRolledAtOnceAndTheOldestCopyGoes)
{
    // One byte over the limit is enough for a roll, and all nine copy names are taken, so that the
    // roll has to drop one.
    writeFile(logFile(), std::string(ebr::kLogRollSize + 1, 'x'));
    for (int n = 1; n <= 9; ++n)
        writeFile(rolled(n), "copy " + std::to_string(n));
    ebr::OpenServiceLog(kServiceLogPath);
    ASSERT_TRUE(clock.awaitWait(1800s, 1)); // the first check is over
    ebr::CloseServiceLog();

    EXPECT_EQ(fs::file_size(rolled(1)), static_cast<uintmax_t>(ebr::kLogRollSize + 1));
    // Each copy moves up by one number: rolled(2) now holds "copy 1" and rolled(9) holds "copy 8",
    // while the old "copy 9" is gone.
    for (int n = 2; n <= 9; ++n)
        EXPECT_EQ(readFile(rolled(n)), "copy " + std::to_string(n - 1));
    EXPECT_FALSE(fs::exists(rolled(10)));
    // The new file holds just the roll notice. Its thread number is matched as any digits, not as
    // this test's thread.
    const std::string text = readFile(logFile());
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string("^") + kLinePrefix + "INFO  \\[\\d+\\] New log file " +
                                                  "started due to log file rolling\r\n$")))
        << text;
}

TEST_F(ServiceLogTest, WritingPastTheLimitRollsAtTheNextCheck)
{
    ebr::OpenServiceLog(kServiceLogPath);
    ASSERT_TRUE(clock.awaitWait(1800s, 1));
    // One message past the limit: one roll request, and the stream writes such a message out at once.
    ebr::LogMessage(ebr::kGeneralInfo, "%s\n", std::string(11 << 20, 'y'));
    // The clock is not advanced here, so the second check comes from the roll request and not from
    // the 1800 s running out.
    ASSERT_TRUE(clock.awaitWait(1800s, 2));
    ebr::LogMessage(ebr::kGeneralInfo, "after the roll\n");
    ebr::CloseServiceLog();
    EXPECT_GT(fs::file_size(rolled(1)), static_cast<uintmax_t>(ebr::kLogRollSize));
    const std::string text = readFile(logFile());
    EXPECT_NE(text.find("] New log file started due to log file rolling\r\n"), std::string::npos) << text.size();
    EXPECT_NE(text.find("] after the roll\r\n"), std::string::npos);
    // The message of 11 MiB went into the rolled copy; the new log holds little more than the
    // notice and the last line.
    EXPECT_LT(text.size(), 1000u);
}

} // namespace
