/*
 * Runs the upgrade job inside a temporary directory that plays the Windows drives:
 * ZUROZIRA_PLATFORM_ROOT points at it, so C:\cfg is drives/C/cfg below it. One test takes
 * runUpgrade() through its argument checks and reads upgrade.log. The InstallerRun tests let
 * launchInstaller() start a shell script as the installer, then read the outcome from the
 * configuration and look at which files are left. The environment variable, the configuration and
 * the logger belong to the whole process, so each is put back before the directory goes.
 */
#include "hostagents/zurozira/jobs/aux/upgrade_job.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include "hostagents/platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each failing row has a single fault, and the result tells which: 1 for too few arguments, 2 for
// the upgrader, 3 for the configuration directory, 4 for the installer. The last row has none and
// returns 0.
TEST(UpgradeJob, ChecksItsArgumentsInOrder)
{
    // mkdtemp() writes the final name into this text, so it has to be a writable array.
    char pattern[] = "/tmp/upgrade_job_test.XXXXXX";
    fs::path root = mkdtemp(pattern);
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);
    fs::path c = root / "drives" / "C";
    fs::create_directories(c / "logs");
    fs::create_directories(c / "cfg");
    // For the argument checks the two files only have to exist.
    std::ofstream(c / "up.exe") << "x";
    std::ofstream(c / "setup.msi") << "x";

    struct {
        std::vector<std::string> args;
        int result;
        std::string logged;
    } cases[] = {
        {{"C:\\up.exe", "upgrade", "C:\\logs", "C:\\cfg"}, 1, ""},
        {{"C:\\none.exe", "upgrade", "C:\\logs", "C:\\cfg", "C:\\setup.msi"},
         2,
         "Upgrader binary file 'C:\\none.exe' does not exist"},
        {{"C:\\up.exe", "upgrade", "C:\\logs", "C:\\nocfg", "C:\\setup.msi"},
         3,
         "Configuration directory 'C:\\nocfg' does not exist"},
        {{"C:\\up.exe", "upgrade", "C:\\logs", "C:\\cfg", "C:\\none.msi"},
         4,
         "Installer binary file 'C:\\none.msi' does not exist"},
        {{"C:\\up.exe", "upgrade", "C:\\logs", "C:\\cfg", "C:\\setup.msi"}, 0, "Upgrade started:"},
    };
    for (const auto& k : cases) {
        // Holds writable copies for argv. It is complete before the first pointer is taken and is
        // not changed afterwards, which keeps the pointers valid during the call.
        std::vector<std::string> storage = k.args;
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        // As for main(), a null ends the list and is not counted: five arguments make six entries.
        argv.push_back(nullptr);
        UpgradeOptions options;
        EXPECT_EQ(runUpgrade(options, static_cast<int>(storage.size()), argv.data()), k.result) << k.result;
        // The log is closed first so that all of its text is in the file when it is read below.
        TalvoroLogger::instance()->closeLog();
        // This row has four arguments, so args[4] below would lie past its end.
        if (k.result == 1)
            continue;
        EXPECT_EQ(options.logDirectory, L"C:\\logs");
        EXPECT_EQ(options.installerPath, std::wstring(k.args[4].begin(), k.args[4].end()));
        std::ifstream in(c / "logs" / "upgrade.log");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(k.logged), std::string::npos) << text.str();
    }
    // The shared logger goes back to stderr before the directory that held its log is removed.
    TalvoroLogger::instance()->setStream(stderr);
    fs::remove_all(root);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

// A platform root with C:\cfg\connector.conf and C:\agent holding the upgrader copy and an installer script.
class InstallerRun : public ::testing::Test {
protected:
    InstallerRun()
    {
        char pattern[] = "/tmp/zur-upgrade-job.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        fs::create_directories(agent());
        fs::create_directories(root_ / "drives/C/cfg");
        // The version and the error stand for a pending upgrade and an earlier failure that the
        // run has to clear or replace. The comment and the port are there to show that rewriting
        // the file keeps what it does not own.
        std::ofstream(root_ / "drives/C/cfg/connector.conf")
            << "# kept\nPort=5001\nUpgradeVersion=9.2.0.1\nUpgradeError=old\n";
        std::ofstream(agent() / "upgrader_ZurOzira") << "the copy";
        options_.upgraderPath = L"C:\\agent\\upgrader_ZurOzira";
        options_.logDirectory = L"C:\\agent\\logs";
        options_.configDirectory = L"C:\\cfg";
        // The space in the name shows that the path is passed on as one piece.
        options_.installerPath = L"C:\\agent\\setup one.exe";
    }
    ~InstallerRun() override
    {
        // Detaches the shared configuration from the directory about to be deleted. The tests do
        // not set it to C:\cfg themselves; launchInstaller() has to do that from the options.
        ConnectorConfig::instance()->setConfigDirectory("");
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    fs::path agent() const { return root_ / "drives/C/agent"; }
    // The installer: a script that records its arguments and then does what the body says. Written without the
    // execute permission, which the run gives it.
    void installer(const std::string& body)
    {
        std::ofstream(agent() / "setup one.exe")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/installer-args\"\n" << body;
        fs::permissions(agent() / "setup one.exe", fs::perms::owner_read | fs::perms::owner_write);
    }
    // Reads the file itself rather than asking ConnectorConfig, because only the raw text shows
    // whether comments survived.
    std::string conf() const
    {
        std::ifstream in(root_ / "drives/C/cfg/connector.conf");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
    UpgradeOptions options_;
};

TEST_F(InstallerRun, SuccessIsRecordedAndTheInstallerAndTheCopyAreGone)
{
    installer("exit 0\n");
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    EXPECT_EQ(0, launchInstaller(options_));

    std::ifstream in(agent() / "installer-args");
    std::stringstream args;
    args << in.rdbuf();
    // The script prints one argument per line, so this fixes the switches and also their order.
    EXPECT_EQ("/SUPPRESSMSGBOXES\n/NORESTART\n/VERYSILENT\n", args.str());
    ConnectorConfig* config = ConnectorConfig::instance();
    EXPECT_EQ("0", config->getValue(kConfigUpgradeCode));
    EXPECT_FALSE(config->isSet(kConfigUpgradeVersion));
    EXPECT_FALSE(config->isSet(kConfigUpgradeError));
    const int64_t date = std::stoll(config->getValue(kConfigUpgradeDate));
    // Recorded in seconds since the epoch; five seconds of difference allow for a slow run.
    EXPECT_LE(std::llabs(date - before), 5);
    EXPECT_NE(conf().find("# kept"), std::string::npos) << conf();
    EXPECT_NE(conf().find("Port=5001"), std::string::npos) << conf();
    EXPECT_FALSE(fs::exists(agent() / "setup one.exe"));
    EXPECT_FALSE(fs::exists(agent() / "upgrader_ZurOzira"));
}

TEST_F(InstallerRun, FailureKeepsTheInstallersOutputOnOneLine)
{
    // Writes one line to each output stream; both must end up in the recorded error, in this
    // order.
    installer("echo 'first line'\necho 'second line' >&2\nexit 3\n");
    // 0 although the installer exits with 3: the failure is told by the configuration, not by the
    // return value.
    EXPECT_EQ(0, launchInstaller(options_));
    ConnectorConfig* config = ConnectorConfig::instance();
    EXPECT_EQ("5129", config->getValue(kConfigUpgradeCode));
    // The two lines joined by a space are 10 + 1 + 11 = 22 characters. What may follow them is
    // left open, except that it has no line break.
    EXPECT_EQ("first line second line", config->getValue(kConfigUpgradeError).substr(0, 22));
    EXPECT_EQ(std::string::npos, config->getValue(kConfigUpgradeError).find('\n'));
    EXPECT_FALSE(config->isSet(kConfigUpgradeVersion));
    EXPECT_FALSE(config->isSet(kConfigUpgradeDate));
    EXPECT_FALSE(fs::exists(agent() / "setup one.exe"));
    EXPECT_FALSE(fs::exists(agent() / "upgrader_ZurOzira"));
}

TEST_F(InstallerRun, InstallerThatCannotStartIsRecordedWithTheReason)
{
    // installer() was not called, so there is no file to start.
    EXPECT_EQ(0, launchInstaller(options_));
    ConnectorConfig* config = ConnectorConfig::instance();
    EXPECT_EQ("5129", config->getValue(kConfigUpgradeCode));
    EXPECT_EQ(0u, config->getValue(kConfigUpgradeError).find("Failed to start")) << config->getValue(kConfigUpgradeError);
    EXPECT_FALSE(config->isSet(kConfigUpgradeVersion));
    EXPECT_NE(conf().find("# kept"), std::string::npos) << conf();
    EXPECT_NE(conf().find("Port=5001"), std::string::npos) << conf();
}

// Real time, until the installer has had a moment to print; then the clock jumps past the installer's time limit.
class JumpingClock : public platform::Clock {
public:
    // In force from construction to destruction, so it has to be created just before the run it is
    // meant for.
    JumpingClock() { platform::setClock(this); }
    ~JumpingClock() override { platform::setClock(nullptr); }
    // Both clocks get the same jump, so wall time and steady time stay in step.
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now() + jump(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now() + jump(); }
    // Sleeps for real; otherwise the installer would get no time to print.
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    // Measures with the standard clock, since steadyNow() calls this method and would recurse. At
    // 1.4 seconds after construction the jump is 0; at 1.6 seconds it is the limit plus 60
    // seconds, which is past the limit wherever the run began.
    std::chrono::seconds jump() const
    {
        return std::chrono::steady_clock::now() - start_ > std::chrono::milliseconds(1500)
                   ? std::chrono::seconds(kInstallerTimeLimitSeconds + 60)
                   : std::chrono::seconds(0);
    }
    // Initialized before the constructor's body installs the clock, so jump() finds it set from
    // the first call on.
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST_F(InstallerRun, InstallerPastItsTimeLimitIsEndedAndItsOutputKept)
{
    installer("echo 'still working'\nsleep 60\necho never\n");
    JumpingClock clock;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, launchInstaller(options_));
    // Taken from the standard clock, which does not jump. The script sleeps 60 seconds, so less
    // than 30 proves that it was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ConnectorConfig* config = ConnectorConfig::instance();
    EXPECT_EQ("5129", config->getValue(kConfigUpgradeCode));
    // The whole text is compared: the output's final newline has left no space behind, though
    // asOneLine() alone would turn it into one.
    EXPECT_EQ("still working", config->getValue(kConfigUpgradeError));
    EXPECT_FALSE(fs::exists(agent() / "setup one.exe"));
}

TEST(UpgradeJob, ErrorTextIsKeptOnOneLine)
{
    // A carriage return with its newline counts as one break and becomes one space, so two such
    // pairs give two spaces. A lone return, a tab and other control characters, 0x7f included,
    // become a space each. Bytes of multi-byte UTF-8 characters pass unchanged.
    struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"", ""},           {"plain", "plain"},     {"a\r\nb", "a b"},
        {"a\nb\n", "a b "}, {"a\r\n\r\nb", "a  b"}, {"lone\rcr", "lone cr"},
        {"tab\there", "tab here"}, {"bell\x07\x7f", "bell  "},   {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asOneLine(c.text), c.line) << c.text;
}

} // namespace
