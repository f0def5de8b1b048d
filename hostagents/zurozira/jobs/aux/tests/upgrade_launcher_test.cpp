/*
 * Tests the step that copies the agent's program to an upgrader beside it and starts that copy,
 * and the clean-up at start-up of an upgrade nobody will finish. Shell scripts and plain text
 * files stand in for the program under a temporary platform root. The fixture records a pending
 * version first: a launch that works must leave it for the upgrader, and one that fails must
 * replace it with code 5129 and an error text. Failures must also remove the files that no
 * upgrader is left to remove.
 */
#include "hostagents/zurozira/jobs/aux/upgrade_launcher.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so an absent file shows up as a mismatch.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The started copy runs by itself, so its output has to be polled for: at most 500 times 20 ms,
// about ten seconds. It sleeps with the standard library and does not depend on the platform
// clock.
bool waitFor(const fs::path& path)
{
    for (int i = 0; i < 500 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path);
}

class UpgradeLauncherTest : public ::testing::Test {
protected:
    UpgradeLauncherTest()
    {
        char pattern[] = "/tmp/zur-upgrade-launcher.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        fs::create_directories(agent());
        fs::create_directories(root_ / "drives/C/cfg");
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
        // Pending upgrade that the failure tests expect to be cleared and the successful launch
        // expects to be kept.
        ConnectorConfig::instance()->setValue(kConfigUpgradeVersion, "9.2.0.1");
        // Spaces in the directory show that the paths stay whole as arguments.
        launch_.executablePath = "C:\\Program Files\\Talvoro\\ZurOzira";
        launch_.logDirectory = "C:\\Program Files\\Talvoro\\logs";
        launch_.configDirectory = "C:\\cfg";
        launch_.installerPath = "C:\\Program Files\\Talvoro\\upload\\setup 1.exe";
    }
    ~UpgradeLauncherTest() override
    {
        // The shared configuration lets go of the directory before it is deleted.
        ConnectorConfig::instance()->setConfigDirectory("");
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    fs::path agent() const { return root_ / "drives/C/Program Files/Talvoro"; }
    fs::path installer() const { return agent() / "upload/setup 1.exe"; }
    // The installer as the upload left it.
    void putInstaller() const
    {
        // The upload folder is made only for tests that ask for an installer.
        fs::create_directories(installer().parent_path());
        std::ofstream(installer()) << "#!/bin/sh\nexit 0\n";
    }

    fs::path root_;
    backup_testing::StillClock clock_;
    UpgraderLaunch launch_;
};

TEST(UpgraderPath, SitsBesideTheProgram)
{
    // The prefix goes on the file name alone and an extension is kept. Forward slashes come back
    // as backslashes, and a bare name stays without a directory.
    EXPECT_EQ("C:\\Program Files\\Talvoro\\upgrader_ZurOzira.exe",
              upgraderPathFor("C:\\Program Files\\Talvoro\\ZurOzira.exe"));
    EXPECT_EQ("C:\\bin\\upgrader_ZurOzira", upgraderPathFor("C:/bin/ZurOzira"));
    EXPECT_EQ("upgrader_ZurOzira", upgraderPathFor("ZurOzira"));
}

TEST_F(UpgradeLauncherTest, FreshCopyOfTheProgramIsStartedWithTheUpgradeArguments)
{
    // The "program" writes the arguments it was started with beside itself.
    std::ofstream(agent() / "ZurOzira") << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                                           "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n";
    // The mode the copy is expected to have as well, checked as 0700 below.
    fs::permissions(agent() / "ZurOzira", fs::perms::owner_all);
    // Must be overwritten: an upgrade has to run the present program, not a copy left by an
    // earlier one.
    std::ofstream(agent() / "upgrader_ZurOzira") << "an old copy";

    const int pid = launchUpgrader(launch_);
    EXPECT_GT(pid, 0);
    // The script writes args.tmp and then renames it, so once args exists its content is complete.
    ASSERT_TRUE(waitFor(agent() / "args"));
    // The system hands a program its own file as the first argument.
    EXPECT_EQ((agent() / "upgrader_ZurOzira").string() +
                  "\nupgrade\nC:\\Program Files\\Talvoro\\logs\nC:\\cfg\nC:\\Program Files\\Talvoro\\upload\\setup 1.exe\n",
              readFile(agent() / "args"));
    EXPECT_EQ(readFile(agent() / "ZurOzira"), readFile(agent() / "upgrader_ZurOzira"));
    struct stat copy {};
    ASSERT_EQ(0, ::stat((agent() / "upgrader_ZurOzira").c_str(), &copy));
    // The mask drops the file type and keeps the permission and set-id bits, so an extra bit of
    // either kind fails too.
    EXPECT_EQ(0700u, copy.st_mode & 07777);
    // Starting the upgrader is not yet an outcome: the version stays and no code is written.
    EXPECT_EQ("9.2.0.1", ConnectorConfig::instance()->getValue(kConfigUpgradeVersion));
    EXPECT_FALSE(ConnectorConfig::instance()->isSet(kConfigUpgradeCode));
}

TEST_F(UpgradeLauncherTest, ProgramThatCannotBeCopiedIsRecordedAndNothingStarts)
{
    // The program itself is not created, so the copy fails. The earlier copy must go all the same.
    std::ofstream(agent() / "upgrader_ZurOzira") << "an old copy";
    putInstaller();
    EXPECT_EQ(0, launchUpgrader(launch_));
    ConnectorConfig* config = ConnectorConfig::instance();
    EXPECT_FALSE(config->isSet(kConfigUpgradeVersion));
    EXPECT_EQ("5129", config->getValue(kConfigUpgradeCode));
    // Position 0 means that the text begins with both paths; the reason after the colon depends on
    // the system and is left open.
    EXPECT_EQ(0u, config->getValue(kConfigUpgradeError)
                      .find("Failed to copy C:\\Program Files\\Talvoro\\ZurOzira to C:\\Program "
                            "Files\\Talvoro\\upgrader_ZurOzira: "))
        << config->getValue(kConfigUpgradeError);
    EXPECT_FALSE(fs::exists(agent() / "upgrader_ZurOzira"));
    // No upgrader will run the installer or remove it.
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(UpgradeLauncherTest, CopyThatCannotStartIsRecorded)
{
    // A program the system cannot run: the copy is made, the start fails.
    std::ofstream(agent() / "ZurOzira") << "not a program";
    putInstaller();
    EXPECT_EQ(0, launchUpgrader(launch_));
    ConnectorConfig* config = ConnectorConfig::instance();
    EXPECT_FALSE(config->isSet(kConfigUpgradeVersion));
    EXPECT_EQ("5129", config->getValue(kConfigUpgradeCode));
    EXPECT_NE(std::string::npos, config->getValue(kConfigUpgradeError).find("upgrader_ZurOzira"))
        << config->getValue(kConfigUpgradeError);
    // Neither the copy nor the installer stays: nothing would ever remove them.
    EXPECT_FALSE(fs::exists(agent() / "upgrader_ZurOzira"));
    EXPECT_FALSE(fs::exists(installer()));
    // Clearing up takes the copy only, not the program it was made from.
    EXPECT_TRUE(fs::exists(agent() / "ZurOzira"));
}

TEST_F(UpgradeLauncherTest, AnAgentOutsideItsDrivesRecordsTheFailureAndDropsTheInstaller)
{
    // The test program runs from outside the platform root's drives, as an agent that was not installed does.
    putInstaller();
    UpgraderLaunch launch;
    // On false the failure is already recorded and the installer removed, so the caller has
    // nothing to launch.
    EXPECT_FALSE(upgraderLaunchForAgent(launch_.installerPath, launch));
    ConnectorConfig* config = ConnectorConfig::instance();
    EXPECT_FALSE(config->isSet(kConfigUpgradeVersion));
    EXPECT_EQ("5129", config->getValue(kConfigUpgradeCode));
    EXPECT_NE(std::string::npos, config->getValue(kConfigUpgradeError).find("lies outside the agent's drives"))
        << config->getValue(kConfigUpgradeError);
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(UpgradeLauncherTest, StartUpRemovesWhatNoRunningUpgradeWillInstall)
{
    // The paths object is shared by the whole process; the value is put back at the end of the
    // test.
    const std::string savedUploadDir = InstallationPaths::instance()->uploadDir;
    InstallationPaths::instance()->uploadDir = "C:\\Program Files\\Talvoro\\upload";
    putInstaller();
    fs::create_directories(installer().parent_path() / "folder");

    // An upgrader of this program runs (a program of the upgrader copy's name): it will install and remove its
    // files itself, so they stay.
    char self[4096] = {};
    // readlink() writes no terminator. The array starts as zeros and the last byte is not offered,
    // so the text ends properly.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The agent's program is this test program here, so a running upgrader would be called
    // upgrader_ plus the test's own file name. A copy of sleep under that name plays it.
    const fs::path runner = root_ / ("upgrader_" + fs::path(self).filename().string());
    fs::copy_file("/bin/sleep", runner);
    pid_t pid = 0;
    const std::string program = runner.string();
    char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    // posix_spawn() returns the error number itself, so 0 is the only success. The process is
    // later killed and also waited for, so that it is fully gone before the second clean-up looks
    // for it.
    ASSERT_EQ(0, ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environ));
    removeAbandonedUpgrade();
    EXPECT_TRUE(fs::exists(installer()));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // No upgrader runs: the installer goes; a folder is no file of an upgrade and stays.
    removeAbandonedUpgrade();
    EXPECT_FALSE(fs::exists(installer()));
    EXPECT_TRUE(fs::is_directory(installer().parent_path() / "folder"));
    InstallationPaths::instance()->uploadDir = savedUploadDir;
}

} // namespace
