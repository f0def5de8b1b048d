/*
 * Checks the Windows version test, the product version lookup and the sleep in seconds against a
 * temporary platform root in place of a real Windows host. The version tests first write what the
 * host should look like, as os_version.txt, file_versions.txt or files under drives/C, then call
 * the function and compare its result and, for the lookup, the captured log. The fixture builds
 * the root before the log capture and removes them in reverse order, clearing faults first, so
 * neither faults nor log state carry over to the next test.
 */
#include "hostagents/zurozira/common/windows_version.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

class WindowsVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platformRoot_.emplace("winver");
        root_ = platformRoot_->path();
        fs::create_directories(root_ / "drives/C/Program Files/App");
        log_.emplace();
        // TRACE lets lines of the lower levels reach the capture as well. The logger instance
        // outlives the test, which is why TearDown puts the level back to DEBUG.
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT, so a fault that was armed but not used up is
        // dropped here rather than hitting a later test.
        platform::clearFaults();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
        // The log is closed while the capture and the root directory still exist; both go away
        // right after.
        TalvoroLogger::instance()->closeLog();
        log_.reset();
        platformRoot_.reset();
    }

    std::string logged() { return log_->text(); }

    // The temporary stream truncates the old record and is closed at the end of the statement, so
    // the next version test reads the complete new content.
    void setHostVersion(const std::string& content) { std::ofstream(root_ / "os_version.txt") << content; }

    std::optional<core_testing::TempPlatformRoot> platformRoot_;
    fs::path root_;
    std::optional<core_testing::LogCapture> log_;
};

TEST_F(WindowsVersionTest, VersionTestFollowsTheHost)
{
    // The table brackets where each argument starts to pass: 0 fails on 5.2 and passes on 6.0,
    // while 2 and 3 fail on 6.1 and pass on 6.3. The mixed spellings of the keys and the blanks
    // around "=" must not matter.
    struct Case {
        const char* host;
        bool atLeast0, atLeast2, atLeast3;
    } cases[] = {
        {"", true, true, true},                                             // no record: Windows 10.0
        {"Major=6\nMinor=3\nBuild=9600\n", true, true, true},               // Server 2012 R2
        {"major = 6\nminor = 1\nServicePackMajor=1\n", true, false, false}, // Server 2008 R2 SP1
        {"Major=6\nMinor=0\n", true, false, false},
        {"Major=5\nMinor=2\n", false, false, false},
        {"Major=x\nMinor=2\n", true, true, true}, // an unreadable value keeps the default 10
    };
    for (const Case& c : cases) {
        setHostVersion(c.host);
        EXPECT_EQ(isWindowsVersionAtLeast(0), c.atLeast0) << c.host;
        EXPECT_EQ(isWindowsVersionAtLeast(2), c.atLeast2) << c.host;
        EXPECT_EQ(isWindowsVersionAtLeast(3), c.atLeast3) << c.host;
    }
}

TEST_F(WindowsVersionTest, ProductVersionOfARecordedFile)
{
    std::ofstream(root_ / "drives/C/Program Files/App/sqlservr.exe") << "MZ";
    // The recorded path differs from the requested one in case and has blanks around "=", so the
    // lookup has to ignore both. The log line repeats the path as the caller spelled it.
    std::ofstream(root_ / "file_versions.txt") << "# product versions\n"
                                                  "c:\\program files\\APP\\sqlservr.exe = 15.0.2000.5\n";
    EXPECT_EQ(getFileProductVersion("C:\\Program Files\\App\\sqlservr.exe"), "15.0.2000.5");
    EXPECT_NE(logged().find("Successfully found product version file: C:\\Program Files\\App\\sqlservr.exe, "
                            "version: 15.0.2000.5\n"),
              std::string::npos);
}

TEST_F(WindowsVersionTest, ProgramsOwnExecutableCarriesItsVersion)
{
    // The link is resolved first so that it names the test binary itself; a link to /proc/self/exe
    // would mean whichever process opens it.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), root_ / "drives/C/Program Files/App/ZurOzira.exe");
    EXPECT_EQ(getFileProductVersion("C:\\Program Files\\App\\ZurOzira.exe"), platform::programVersion());
    // Rules out that the comparison above held only because both sides were 0.0.0.0.
    EXPECT_NE(platform::programVersion(), "0.0.0.0");
}

TEST_F(WindowsVersionTest, EachFailingStepGivesEmptyTextAndOneWarning)
{
    std::ofstream(root_ / "drives/C/Program Files/App/plain.exe") << "MZ";
    std::ofstream(root_ / "drives/C/Program Files/App/app.exe") << "MZ";
    std::ofstream(root_ / "file_versions.txt") << "C:\\Program Files\\App\\app.exe=1.2.3.4\n";

    EXPECT_EQ(getFileProductVersion("C:\\Program Files\\App\\plain.exe"), "");
    EXPECT_EQ(getFileProductVersion("C:\\Program Files\\App\\missing.exe"), "");
    // app.exe has a version record and so gets past the size step, which lets the two faults fail
    // the later steps one at a time: first reading the block, then querying the value in it.
    platform::setFault("GetFileVersionInfoW", 5, 1);
    EXPECT_EQ(getFileProductVersion("C:\\Program Files\\App\\app.exe"), "");
    platform::setFault("VerQueryValueW", 1813, 1);
    EXPECT_EQ(getFileProductVersion("C:\\Program Files\\App\\app.exe"), "");

    std::string text = logged();
    EXPECT_NE(text.find("GEN-WARN  ["), std::string::npos);
    EXPECT_NE(text.find("Failed to retrieve version info size for file: C:\\Program Files\\App\\plain.exe, error: "),
              std::string::npos)
        << text;
    // A file without a version record reports the system's text for 1813, not an unknown code.
    EXPECT_NE(text.find("Failed to retrieve version info size for file: C:\\Program Files\\App\\plain.exe, error: "
                        "The specified resource type cannot be found in the image file"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Failed to retrieve version info size for file: C:\\Program Files\\App\\missing.exe, error: "),
              std::string::npos);
    EXPECT_NE(text.find("Failed to retrieve version info file: C:\\Program Files\\App\\app.exe, error: "),
              std::string::npos);
    EXPECT_NE(text.find("Failed to query version info value for file: C:\\Program Files\\App\\app.exe, error: "),
              std::string::npos);
    EXPECT_EQ(text.find("Successfully found"), std::string::npos);
    // The fault was for one use only: the next read succeeds.
    EXPECT_EQ(getFileProductVersion("C:\\Program Files\\App\\app.exe"), "1.2.3.4");
}

TEST_F(WindowsVersionTest, SleepSecondsUsesThePlatformClock)
{
    platform::testing::FakeClock clock;
    EXPECT_EQ(sleepSeconds(0), 0);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(sleepSeconds(3), 0);
    // A negative count does not turn into an endless wait.
    EXPECT_EQ(sleepSeconds(-1), 0);
    // Fatal, because the next line reads element 0. One entry for three calls shows that neither 0
    // nor -1 reached the clock.
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_EQ(clock.sleeps()[0], std::chrono::milliseconds(3000));
}

} // namespace
