/*
 * Drives the logger through its macros and compares what reaches the captured stream, standard
 * error or a log file. The shared fixture supplies logger_ and stream_, and streamText() returns
 * the text written so far, so later checks in a test also see earlier lines. A message passes its
 * channel's threshold, is formatted and cut to size, gets a prefix with time, tag, level, thread
 * and headers, and is written line by line. Tests that need exact lengths switch the prefix off
 * first.
 */
#include "hostagents/zurozira/core/talvoro_logger.h"

#include "hostagents/zurozira/core/log_message_lines.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/core/tests/log_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>

namespace {

using namespace logtest;

// Builds a time point from local calendar values, so the expected text is the same in whatever
// time zone the test runs. std::tm counts years from 1900 and months from 0: June 2020 is stored
// as 120 and 5.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second,
                                                int milliseconds)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies; a fixed 0 or 1
    // could shift the result by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(milliseconds);
}

// The kernel's thread number, which is what the prefix shows in brackets; std::thread::id would
// not give that number.
std::string threadId() { return std::to_string(static_cast<uint32_t>(::syscall(SYS_gettid))); }

// A header with a fixed text. Creating one is enough to put its text into the lines of the
// creating thread, and leaving its scope takes the text out again. snprintf cuts the text to the
// buffer and ends it with a zero.
class TextHeader : public TalvoroLoggerHeaderModifier {
public:
    explicit TextHeader(std::string text) : text_(std::move(text)) {}
    void writeHeader(int, int, char* buffer, size_t size) override { std::snprintf(buffer, size, "%s", text_.c_str()); }

private:
    std::string text_;
};

using TalvoroLoggerTest = LoggerTest;

TEST_F(TalvoroLoggerTest, LineHasTimeTagLevelAndThread)
{
    platform::testing::FakeClock clock;
    clock.setNow(localTime(2020, 6, 1, 14, 3, 7, 42));
    LOG_DEBUG("Probe::run - value %d", 17);
    std::string expected = "2020-06-01 14:03:07.042 GEN-DEBUG [" + threadId() + "] Probe::run - value 17\n";
    EXPECT_EQ(streamText(), expected);
}

TEST_F(TalvoroLoggerTest, EveryChannelHasItsTagAndEveryLevelItsLabel)
{
    // The position in this table is the channel number, so the order must follow the LogChannel
    // values and a new channel needs a tag here.
    const char* tags[] = {"LOG", "GEN", "TST", "OUT", "ERR", "VEL", "BMP", "DVC", "POL", "CBT", "CSV"};
    for (int channel = 0; channel < LogChannel::COUNT; ++channel) {
        logger_->setLevel(channel, LogLevel::TRACE3, true);
        TAL_LOG(channel, LogLevel::INFO, "x");
        std::string text = streamText();
        EXPECT_NE(text.find(std::string(" ") + tags[channel] + "-INFO  [" + threadId() + "] x\n"), std::string::npos)
            << channel;
    }
    struct Case {
        int level;
        const char* label;
    } cases[] = {{1, "TRCE3 "}, {2, "TRCE2 "}, {3, "TRACE "}, {4, "DEBUG "}, {5, "INFO  "},
                 {6, "WARN  "}, {7, "ERROR "}, {9, "????? "}, {0, "????? "}};
    // With the threshold at 0 even the message of level 0 is written, so the label for unknown
    // levels can be seen at both ends of the range.
    logger_->setLevel(LogChannel::TESTING, 0, true);
    for (const Case& c : cases) {
        TAL_LOG(LogChannel::TESTING, c.level, "level %d", c.level);
        std::string line = "TST-" + std::string(c.label) + "[" + threadId() + "] level " + std::to_string(c.level);
        EXPECT_NE(streamText().find(line), std::string::npos) << c.level;
    }
    // A channel outside the table passes every threshold.
    TAL_LOG(42, LogLevel::TRACE3, "beyond");
    EXPECT_NE(streamText().find("??"
                                "?-TRCE3 [" +
                                threadId() + "] beyond"),
              std::string::npos);
}

TEST_F(TalvoroLoggerTest, NamesOfLevels)
{
    EXPECT_STREQ(logLevelName(3), "TRACE");
    EXPECT_STREQ(logLevelName(7), "ERROR");
    EXPECT_STREQ(logLevelName(8), "<unknown>");
    EXPECT_STREQ(logLevelName(0), "<unknown>");
    // Names are matched without regard to case. PASS and plain digits are not level names and give
    // 0.
    EXPECT_EQ(logLevelFromName("trace2"), 2);
    EXPECT_EQ(logLevelFromName("Warn"), 6);
    EXPECT_EQ(logLevelFromName("PASS"), 0);
    EXPECT_EQ(logLevelFromName("3"), 0);
}

TEST_F(TalvoroLoggerTest, CarriageReturnsGoAndLinesShareThePrefix)
{
    // The carriage return is dropped, the inner line feed splits the message, and the line feeds
    // at the end add no empty lines, which leaves two lines.
    LOG_INFO("a\r\nb\n\n");
    auto lines = splitLines(streamText());
    ASSERT_EQ(lines.size(), 2u);
    std::string prefixA = lines[0].substr(0, lines[0].size() - 1);
    EXPECT_EQ(lines[0].back(), 'a');
    EXPECT_EQ(lines[1], prefixA + "b");
    EXPECT_EQ(streamText().find('\r'), std::string::npos);

    // A carriage return without a line feed does not split the line; it just disappears.
    LOG_INFO("x\ry");
    EXPECT_NE(streamText().find("] xy\n"), std::string::npos);
}

TEST_F(TalvoroLoggerTest, MessagesOnOneLineKeepTheirInnerLineBreaksAsText)
{
    // What a name may hold: the whole message stays on the line of its prefix.
    setLogMessagesOnOneLine(true);
    // The carriage return goes, each inner line feed becomes a backslash and an n, and the two
    // line feeds at the end are dropped.
    LOG_INFO("Name %s done\n\n", std::string("a\r\nApplication-size: 9\nb"));
    LOG_INFO("second");
    // The switch is not tied to a message or a scope, so it must be turned off again by hand.
    setLogMessagesOnOneLine(false);
    const std::string prefix = "GEN-INFO  [" + threadId() + "] ";
    auto lines = splitLines(streamText());
    ASSERT_EQ(lines.size(), 2u) << streamText();
    EXPECT_EQ(lines[0].substr(lines[0].find(prefix) + prefix.size()), "Name a\\nApplication-size: 9\\nb done");
    EXPECT_EQ(lines[1].substr(lines[1].find(prefix) + prefix.size()), "second");

    LOG_INFO("again\nsplit");
    EXPECT_EQ(splitLines(streamText()).size(), 4u) << "off again: lines share the prefix";
}

TEST_F(TalvoroLoggerTest, EmptyMessageIsOneLineOfPrefix)
{
    LOG_INFO("");
    std::string text = streamText();
    std::string expectedEnd = "GEN-INFO  [" + threadId() + "] \n";
    ASSERT_GE(text.size(), expectedEnd.size());
    EXPECT_EQ(text.substr(text.size() - expectedEnd.size()), expectedEnd);
    EXPECT_EQ(splitLines(text).size(), 1u);
}

TEST_F(TalvoroLoggerTest, ThresholdDropsWithoutEvaluatingAndPassAlwaysWrites)
{
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    // The threshold is tested before the arguments are evaluated, so a dropped message costs no
    // call of count(). Arguments must therefore have no side effects that the program relies on.
    LOG_TRACE("dropped %d", count());
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(streamText(), "");
    LOG_DEBUG("kept %d", count());
    EXPECT_EQ(evaluated, 1);
    logger_->setLevel(LogChannel::GENERIC, LogLevel::ERROR, true);
    LOG_PASS("passing through");
    EXPECT_NE(streamText().find("kept 1\n"), std::string::npos);
    // PASS text without a prefix of its own is written bare.
    EXPECT_NE(streamText().find("\npassing through\n"), std::string::npos);
}

TEST_F(TalvoroLoggerTest, PassKeepsAChildsOwnPrefixAndAddsHeaders)
{
    // A line as a child process would have written it, with its own time, channel and thread; the
    // header must go between this prefix and the text.
    std::string childPrefix = "2021-03-04 05:06:07.089 VEL-INFO  [777] ";
    {
        TextHeader header("VL12:");
        LOG_PASS("%s", childPrefix + "copied");
        // Own prefixes are kept even when prefixes are off.
        logger_->linePrefixEnabled = false;
        LOG_PASS("%s", childPrefix + "again");
        logger_->linePrefixEnabled = true;
    }
    auto lines = splitLines(streamText());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], childPrefix + "VL12: copied");
    EXPECT_EQ(lines[1], childPrefix + "VL12: again");

    // Near misses of the pattern are bare text.
    struct Case {
        const char* text;
    } misses[] = {{"2021-03-04 05:06:07.08 VEL-INFO  [777] x"},
                  {"2021-03-04 05:06:07.089 VEL-INFO  [777]x"},
                  {"2021/03/04 05:06:07.089 [1] x"},
                  {"2021-03-04 05:06:07.089"}};
    for (const Case& c : misses) {
        // Moves to the end so the next message is added after the existing text; the part beyond
        // the old length is then that message alone.
        std::fseek(stream_, 0, SEEK_END);
        std::string before = streamText();
        LOG_PASS("%s", c.text);
        EXPECT_EQ(streamText().substr(before.size()), std::string(c.text) + "\n") << c.text;
    }
}

TEST_F(TalvoroLoggerTest, HeaderModifiersFollowTheThreadAndTheirLifetime)
{
    {
        TextHeader peer("10.0.0.9");
        TextHeader nothing("");
        TextHeader job("job-7");
        LOG_INFO("inside");
        std::string otherThread;
        std::thread([&] { LOG_INFO("other thread"); }).join();
    }
    LOG_INFO("outside");
    std::string text = streamText();
    EXPECT_NE(text.find("] 10.0.0.9 job-7 inside\n"), std::string::npos);
    EXPECT_NE(text.find("] other thread\n"), std::string::npos);
    EXPECT_NE(text.find("] outside\n"), std::string::npos);
}

TEST_F(TalvoroLoggerTest, LongHeadersAreCutAtThePrefixSize)
{
    // Time, tag, thread and header together are cut at 255 characters, and the message follows
    // without a blank. The message itself is not shortened, so the line has 255 + 4 characters.
    TextHeader big(std::string(400, 'h'));
    LOG_INFO("tail");
    auto lines = splitLines(streamText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 255u + 4u);
    EXPECT_EQ(lines[0].substr(255), "tail");
}

TEST_F(TalvoroLoggerTest, PrefixesSwitchedOffGiveBareText)
{
    logger_->linePrefixEnabled = false;
    LOG_INFO("bare %s", "text");
    EXPECT_EQ(streamText(), "bare text\n");
}

TEST_F(TalvoroLoggerTest, OverlongMessageIsCutWithDots)
{
    std::string big(70000, 'z');
    logger_->linePrefixEnabled = false;
    LOG_INFO("%s", big);
    std::string text = streamText();
    // 65532 characters and three dots make 65535; the line feed comes on top.
    EXPECT_EQ(text, std::string(65532, 'z') + "...\n");
}

TEST_F(TalvoroLoggerTest, LoggingKeepsLastErrorAndErrno)
{
    platform::setLastError(1234);
    errno = EPERM;
    LOG_INFO("message %d", 1);
    // This change is reported, so setLevel writes a line of its own and must keep both error
    // values as well.
    logger_->setLevel(LogChannel::GENERIC, LogLevel::INFO, false);
    EXPECT_EQ(platform::getLastError(), 1234u);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(TalvoroLoggerTest, SetLevelReportsOnlyChanges)
{
    // The fixture starts this channel at DEBUG, so nothing changes and nothing is reported.
    logger_->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, false);
    EXPECT_EQ(streamText(), "");
    logger_->setLevel(LogChannel::GENERIC, LogLevel::INFO, false);
    EXPECT_EQ(logger_->threshold(LogChannel::GENERIC), LogLevel::INFO);
    EXPECT_NE(streamText().find("LOG-INFO  [" + threadId() + "] Log level for GENERIC changed from DEBUG to INFO\n"),
              std::string::npos);
    // Quiet, or with the logger's own channel above INFO: stored without a word.
    logger_->setLevel(LogChannel::CSV, LogLevel::ERROR, true);
    logger_->setLevel(LogChannel::LOGGER, LogLevel::WARN, true);
    // 9 is no named level but is stored as given; the later report shows it as <unknown>.
    logger_->setLevel(LogChannel::POOL, 9, false);
    EXPECT_EQ(logger_->threshold(LogChannel::CSV), LogLevel::ERROR);
    EXPECT_EQ(logger_->threshold(LogChannel::POOL), 9);
    EXPECT_EQ(splitLines(streamText()).size(), 1u);
    logger_->setLevel(LogChannel::LOGGER, LogLevel::INFO, true);
    logger_->setLevel(LogChannel::POOL, LogLevel::INFO, false);
    EXPECT_NE(streamText().find("Log level for POOL changed from <unknown> to INFO"), std::string::npos);
}

// Standard error of the process, sent to a file for the length of the object.
class StderrToFile {
public:
    explicit StderrToFile(const fs::path& path) : path_(path)
    {
        // Text still buffered belongs to the old target and must leave before descriptor 2 is
        // switched.
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    // Can be called early and again from the destructor: the first call sets saved_ to -1 and
    // later ones do nothing. The flush comes before the switch so that buffered text still lands
    // in the file.
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

private:
    fs::path path_;
    int saved_ = -1;
};

TEST_F(TalvoroLoggerTest, OpenLogOnAMissingFolderFailsToStandardError)
{
    fs::path captured = root_ / "stderr.txt";
    StderrToFile redirect(captured);
    int err = logger_->openLog(L"C:\\NoSuchFolder", "ZurOzira.log", 20, 25 * 1048576, -1);
    LOG_INFO("still visible");
    redirect.restore();
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(logger_->isOpen);
    std::string text = readFile(captured);
    EXPECT_NE(text.find("Talvoro Logger failed to create a log file named ZurOzira.log at C:\\NoSuchFolder: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] still visible\n"), std::string::npos);
}

TEST_F(TalvoroLoggerTest, FileLinesEndInCrLfAndCountFromTheFileSize)
{
    {
        // The inner scope closes the file, so all 10000 bytes are on disk before openLog takes its
        // size.
        std::ofstream existing(logFile(), std::ios::binary);
        existing << std::string(10000, 'o');
    }
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 5, 25000, -1), 0);
    EXPECT_TRUE(logger_->isOpen);
    EXPECT_EQ(logger_->bytesWritten(), 10000);
    logger_->linePrefixEnabled = false;
    LOG_INFO("one\ntwo");
    // The counter takes a line break as one byte, so two lines of three letters add 8, although
    // the file receives 10 bytes with the carriage returns.
    EXPECT_EQ(logger_->bytesWritten(), 10000 + 8);
    EXPECT_EQ(readFile(logFile()).substr(10000), "one\r\ntwo\r\n");
    // Nothing reaches the stream while the file is open.
    EXPECT_EQ(streamText(), "");

    // The limit counts from the existing size: 25000 is passed only after a further ~15000 bytes.
    std::string line(99, 'l');
    // Each message adds 99 + 1. From 10008 the loop stops at 24908, still below the limit, and the
    // next line takes the count to 25008.
    while (logger_->bytesWritten() + 100 <= 25000)
        LOG_INFO("%s", line);
    EXPECT_TRUE(rotatedNames().empty());
    LOG_INFO("%s", line);
    LOG_INFO("%s", line);
    // The rotation pass must have finished before the rotated files are counted.
    ASSERT_TRUE(logger_->waitForRotationPass());
    EXPECT_EQ(rotatedNames().size(), 1u);
}

TEST_F(TalvoroLoggerTest, LogFileGetsTheConfiguredMode)
{
    // This mask would turn 0644 into 0600 at creation, so the check holds only if the logger sets
    // the mode regardless of the mask. The old mask is put back before an assertion can leave the
    // test.
    mode_t old = ::umask(077);
    int err = logger_->openLog(logDirectory(), "ZurOzira.log", 5, -1, 0644);
    ::umask(old);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(modeOf(logFile()), 0644u);
    logger_->closeLog();
    // The file now exists with 0644, so this shows that reopening changes the mode of an existing
    // file.
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 5, -1, 0600), 0);
    EXPECT_EQ(modeOf(logFile()), 0600u);
}

TEST_F(TalvoroLoggerTest, CloseLogReturnsToStandardErrorAndSetStreamReplacesIt)
{
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 5, -1, -1), 0);
    // -1 as the mode selects the default of 0644.
    EXPECT_EQ(logger_->filePermissions(), 0644);
    logger_->closeLog();
    EXPECT_FALSE(logger_->isOpen);
    EXPECT_EQ(logger_->logCount(), 0);
    EXPECT_EQ(logger_->rotateSize(), 0);
    EXPECT_EQ(logger_->filePermissions(), 0);
    EXPECT_EQ(logger_->logFilePath(), "");
    logger_->setStream(stream_);
    EXPECT_TRUE(logger_->isOpen);
    LOG_INFO("back on the stream");
    EXPECT_NE(streamText().find("back on the stream"), std::string::npos);
}

TEST_F(TalvoroLoggerTest, LinesOfConcurrentMessagesNeverInterleave)
{
    logger_->linePrefixEnabled = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                LOG_INFO("T%d first\nT%d second", t, t);
        });
    for (auto& thread : threads)
        thread.join();
    auto lines = splitLines(streamText());
    ASSERT_EQ(lines.size(), 1600u);
    // Each message holds two lines, so lines are checked in pairs. With a single-digit thread
    // number "T2 " is three characters: the rest of the first line must be "first", and the next
    // line must carry the same three characters.
    for (size_t i = 0; i < lines.size(); i += 2) {
        ASSERT_EQ(lines[i].substr(3), "first");
        ASSERT_EQ(lines[i + 1], lines[i].substr(0, 3) + "second");
    }
}

} // namespace
