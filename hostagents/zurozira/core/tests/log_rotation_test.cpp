/*
 * Makes the logger rotate in a temporary folder and inspects the result on disk: names, number of
 * copies, compression, modes and first lines. The switch to a new file happens within the logging
 * call, while compressing and pruning are left to a rotation thread, so tests call
 * waitForRotationPass before they check that work. Tests that predict names create a fake clock
 * before opening the log, since a copy's name is built from the time of its rotation.
 */
#include "hostagents/zurozira/core/talvoro_logger.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/core/tests/log_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace logtest;

constexpr int64_t kMiB = 1048576;

// The rotated name that a rotation at this time, with the seconds field given, gets.
std::string rotatedName(std::chrono::system_clock::time_point when, int second, const char* suffix = "")
{
    // The logger stamps names in local time, so the expected name has to be converted the same
    // way.
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char name[96];
    // The seconds come from the argument and not from tm, because a taken name pushes the number
    // beyond the clock's, even to 60. For 14:03 on 1 June 2020, second 7 and suffix .gz give
    // ZurOzira-20200601140307.log.gz.
    std::snprintf(name, sizeof name, "ZurOzira-%04d%02d%02d%02d%02d%02d.log%s", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, second, suffix);
    return name;
}

int secondOf(std::chrono::system_clock::time_point when)
{
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm.tm_sec;
}

// gzip -t unpacks without writing anything and exits with 0 only for an intact file. The path
// stands in single quotes, so it must not contain one.
bool gzipTestPasses(const fs::path& path)
{
    std::string command = "gzip -t '" + path.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Adds a way to force exactly one rotation without knowing how long a finished log line is.
class LogRotationTest : public LoggerTest {
protected:
    // Writes lines until the log has rotated once more.
    void writeUntilRotated()
    {
        std::string line(1000, 'r');
        // The byte count starts afresh with each new file, so a drop from one line to the next
        // means a rotation. The loop ends only on such a drop: the log must be open with a size
        // limit. With a limit of 2000 a few lines are enough, with kMiB it takes about a thousand.
        int64_t before = logger_->bytesWritten();
        for (;;) {
            LOG_INFO("%s", line);
            int64_t now = logger_->bytesWritten();
            if (now < before)
                return;
            before = now;
        }
    }
};

TEST(RotatedLogName, RecognisesOnlyCopiesOfTheLog)
{
    // The base name matches in either case, the endings .log and .log.gz only in lower case.
    // Exactly 14 digits must stand between them: 13 and a letter fail, and so do 15. The digits
    // are not checked as a time, because second 60 is a name the logger itself can give.
    struct Case {
        const char* name;
        bool rotated;
    } cases[] = {
        {"ZurOzira-20200601140307.log", true},
        {"ZUROZIRA-20200601140307.log", true},
        {"ZurOzira-20200601140307.log.gz", true},
        {"ZurOzira-20200601140360.log", true},
        {"ZurOzira-2020.log", false},
        {"ZurOzira-20200601140307.LOG", false},
        {"ZurOzira-20200601140307.log.GZ", false},
        {"ZurOzira.log", false},
        {"ZurOzira_20200601140307.log", false},
        {"ZurOzira-2020060114030x.log", false},
        {"ZurOzira-20200601140307.log.gz.tmp", false},
        {"ZurOzira-202006011403071.log", false},
        {"Other-20200601140307.log", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isRotatedLogName(c.name, "ZurOzira", ".log"), c.rotated) << c.name;
}

TEST_F(LogRotationTest, KeepsTheNewestCountCompressed)
{
    platform::testing::FakeClock clock;
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 2, kMiB, -1), 0);
    std::vector<std::string> expected;
    for (int rotation = 0; rotation < 4; ++rotation) {
        // Ten seconds between rotations give each copy its own timestamp, so no name has to count
        // on.
        clock.advance(std::chrono::seconds(10));
        writeUntilRotated();
        expected.push_back(rotatedName(clock.now(), secondOf(clock.now()), ".gz"));
    }
    ASSERT_TRUE(logger_->waitForRotationPass());
    // Four rotations with a count of 2 leave the third and the fourth copy, both compressed.
    std::vector<std::string> newest(expected.end() - 2, expected.end());
    EXPECT_EQ(rotatedNames(), newest);
    for (const auto& name : rotatedNames())
        EXPECT_TRUE(gzipTestPasses(logFolder() / name)) << name;
    auto lines = splitLines(readFile(logFile()));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("LOG-INFO  ["), std::string::npos);
    // With no hook set the logger writes this line itself. The text is 20 characters long, so the
    // comparison covers exactly the end of the line.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 20), "Log has been rotated");
}

TEST_F(LogRotationTest, NamesWithinOneSecondCountTheSecondsOn)
{
    platform::testing::FakeClock clock;
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 100, 2000, -1), 0);
    // Whatever second the fake clock shows, names count on from it.
    int first = secondOf(clock.now());
    // The clock stands still, so all three rotations ask for the same second and the later ones
    // find it taken. From second 7 the names end in 07, 08 and 09; from 58 they end in 58, 59 and
    // 60, with the minute unchanged.
    for (int i = 0; i < 3; ++i)
        writeUntilRotated();
    ASSERT_TRUE(logger_->waitForRotationPass());
    std::vector<std::string> names = {rotatedName(clock.now(), first, ".gz"),
                                      rotatedName(clock.now(), first + 1, ".gz"),
                                      rotatedName(clock.now(), first + 2, ".gz")};
    EXPECT_EQ(rotatedNames(), names);
}

TEST_F(LogRotationTest, SecondFiftyNineTakenGivesSixty)
{
    platform::testing::FakeClock clock;
    auto now = clock.now();
    // Moves to the end of the current minute: a clock at second 12 advances by 47, one already at
    // 59 by nothing.
    clock.advance(std::chrono::seconds(59 - secondOf(now)));
    ASSERT_EQ(secondOf(clock.now()), 59);
    // A copy of that second already there, compressed: it counts as taken too.
    {
        std::ofstream(logFolder() / rotatedName(clock.now(), 59, ".gz")) << "";
    }
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 100, 2000, -1), 0);
    writeUntilRotated();
    // The test does not wait for the rotation thread, so the copy may or may not be compressed
    // yet; either name proves the rename.
    EXPECT_TRUE(fs::exists(logFolder() / rotatedName(clock.now(), 60)) ||
                fs::exists(logFolder() / rotatedName(clock.now(), 60, ".gz")));
}

TEST_F(LogRotationTest, OldCopiesCountAndGoFirst)
{
    platform::testing::FakeClock clock;
    {
        std::ofstream(logFolder() / "ZurOzira-20200101000000.log.gz") << "old";
    }
    {
        std::ofstream(logFolder() / "unrelated.txt") << "keep";
    }
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 1, 2000, -1), 0);
    ASSERT_TRUE(logger_->waitForRotationPass());
    // One old copy just fills the count of 1, so the first pass deletes nothing. The text file is
    // listed because rotatedNames leaves out only the live log.
    EXPECT_EQ(rotatedNames(), (std::vector<std::string>{"ZurOzira-20200101000000.log.gz", "unrelated.txt"}));
    writeUntilRotated();
    ASSERT_TRUE(logger_->waitForRotationPass());
    // The new copy takes the one place and the old one goes. The text file neither counts nor is
    // deleted.
    EXPECT_EQ(rotatedNames(),
              (std::vector<std::string>{rotatedName(clock.now(), secondOf(clock.now()), ".gz"), "unrelated.txt"}));
}

TEST_F(LogRotationTest, StartUpPassCompressesAndPrunesLeftovers)
{
    for (const char* name :
         {"ZurOzira-20200101000000.log", "ZurOzira-20200102000000.log", "ZurOzira-20200103000000.log"})
        std::ofstream(logFolder() / name) << "left from an earlier run\n";
    // Set before openLog, because opening starts the pass whose DEBUG line is looked for below.
    logger_->setLevel(LogChannel::LOGGER, LogLevel::DEBUG, true);
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 2, -1, 0640), 0);
    ASSERT_TRUE(logger_->waitForRotationPass());
    // Three leftovers and a count of 2: the one of 1 January goes, the other two are compressed.
    EXPECT_EQ(rotatedNames(),
              (std::vector<std::string>{"ZurOzira-20200102000000.log.gz", "ZurOzira-20200103000000.log.gz"}));
    for (const auto& name : rotatedNames()) {
        EXPECT_TRUE(gzipTestPasses(logFolder() / name));
        EXPECT_EQ(modeOf(logFolder() / name), 0640u) << name;
    }
    std::string log = readFile(logFile());
    EXPECT_NE(log.find("LOG-DEBUG ["), std::string::npos);
    EXPECT_NE(log.find("RotateLogs: Finished compressing C:\\Agent\\logs\\ZurOzira-20200102000000.log\r\n"),
              std::string::npos);
}

TEST_F(LogRotationTest, CountOfZeroDeletesEveryCopy)
{
    {
        std::ofstream(logFolder() / "ZurOzira-20200101000000.log") << "x";
    }
    // Zero is a limit like any other and does not mean that everything is kept.
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 0, -1, -1), 0);
    ASSERT_TRUE(logger_->waitForRotationPass());
    EXPECT_TRUE(rotatedNames().empty());
}

TEST_F(LogRotationTest, HookWritesTheFirstLineOfEachNewFile)
{
    platform::testing::FakeClock clock;
    int calls = 0;
    // The hook logs from within the rotation, so the logger must accept a line at that point. Two
    // calls for two rotations show that the hook's own line sets off no further one.
    logger_->rotationHook = [&calls] {
        ++calls;
        LOG_INFO("Log has been rotated: %s version %s", "ZurOzira", "9.0.0.0");
    };
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 10, 3000, -1), 0);
    for (int i = 0; i < 2; ++i) {
        clock.advance(std::chrono::seconds(5));
        writeUntilRotated();
        auto lines = splitLines(readFile(logFile()));
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("GEN-INFO  ["), std::string::npos);
        EXPECT_NE(lines[0].find("] Log has been rotated: ZurOzira version 9.0.0.0"), std::string::npos) << lines[0];
        // The hook's line replaces the logger's own. The line feed directly after "rotated" tells
        // them apart, as the hook's text goes on with a colon.
        EXPECT_EQ(readFile(logFile()).find("] Log has been rotated\r\n"), std::string::npos);
    }
    EXPECT_EQ(calls, 2);
}

TEST_F(LogRotationTest, FailedRenameIsReportedAndRetried)
{
    platform::testing::FakeClock clock;
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 10, 3000, -1), 0);
    LOG_INFO("first line");
    // The live file vanishes behind the logger's back: the rename cannot find it.
    fs::remove(logFile());
    std::string line(1000, 'f');
    // Four lines of over 1000 bytes each pass the limit of 3000, so a rename is tried on a file
    // that is gone.
    for (int i = 0; i < 4; ++i)
        LOG_INFO("%s", line);
    // The path can be read again because the logger goes on in a fresh file after the failed
    // rename, and the warning lands there.
    std::string log = readFile(logFile());
    EXPECT_NE(log.find("LOG-WARN  ["), std::string::npos);
    EXPECT_NE(log.find("Failed to rename 'C:\\Agent\\logs\\ZurOzira.log' to 'C:\\Agent\\logs\\ZurOzira-"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(".log': The system cannot find the file specified [ERROR_FILE_NOT_FOUND]"), std::string::npos)
        << log;
}

TEST_F(LogRotationTest, CloseLogFromALockedSectionDoesNotWaitForever)
{
    // Many copies to compress with LOGGER at DEBUG: the rotation thread writes (and so takes the output lock)
    // while it is being stopped.
    std::string content(20000, 'c');
    for (int i = 0; i < 40; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "ZurOzira-202001010000%02d.log", i);
        std::ofstream(logFolder() / name) << content;
    }
    logger_->setLevel(LogChannel::LOGGER, LogLevel::DEBUG, true);
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 100, -1, -1), 0);
        // Pauses of 0 to 9 milliseconds let the close meet the rotation thread at different points
        // of its work.
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        // Held across closeLog, which stops a thread that may be waiting for this very lock to
        // write. closeLog has to let that thread finish, or each would wait for the other. The
        // same thread can take the lock again, as LOG_INFO does here.
        std::lock_guard<LoggerLock> lock(logger_->outputLock());
        LOG_INFO("round %d", round);
        logger_->closeLog();
    }
    // Reopening while the thread runs goes through the same path.
    for (int round = 0; round < 5; ++round)
        ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 100, -1, -1), 0);
    EXPECT_TRUE(logger_->waitForRotationPass());
}

TEST_F(LogRotationTest, ChangedPermissionsReachEveryFileOnTheNextPass)
{
    {
        std::ofstream(logFolder() / "ZurOzira-20200101000000.log.gz") << "x";
    }
    // The copy is already compressed, so its mode can only come from the pass applying 0644 to
    // existing files, not from compressing it.
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 5, -1, 0644), 0);
    ASSERT_TRUE(logger_->waitForRotationPass());
    EXPECT_EQ(modeOf(logFolder() / "ZurOzira-20200101000000.log.gz"), 0644u);
    EXPECT_EQ(modeOf(logFile()), 0644u);
}

} // namespace
