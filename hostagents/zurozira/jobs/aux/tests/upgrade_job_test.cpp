#include "hostagents/zurozira/jobs/aux/upgrade_job.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(UpgradeJob, ChecksItsArgumentsInOrder)
{
    char pattern[] = "/tmp/upgrade_job_test.XXXXXX";
    fs::path root = mkdtemp(pattern);
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);
    fs::path c = root / "drives" / "C";
    fs::create_directories(c / "logs");
    fs::create_directories(c / "cfg");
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
        std::vector<std::string> storage = k.args;
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        UpgradeOptions options;
        EXPECT_EQ(runUpgrade(options, static_cast<int>(storage.size()), argv.data()), k.result) << k.result;
        TalvoroLogger::instance()->closeLog();
        if (k.result == 1)
            continue;
        EXPECT_EQ(options.logDirectory, L"C:\\logs");
        EXPECT_EQ(options.installerPath, std::wstring(k.args[4].begin(), k.args[4].end()));
        std::ifstream in(c / "logs" / "upgrade.log");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(k.logged), std::string::npos) << text.str();
    }
    TalvoroLogger::instance()->setStream(stderr);
    fs::remove_all(root);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

TEST(UpgradeJob, InstallerThatCannotRunIsRecordedAsFailedUpgrade)
{
    char pattern[] = "/tmp/upgrade_job_test.XXXXXX";
    fs::path root = mkdtemp(pattern);
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);
    fs::path cfg = root / "drives" / "C" / "cfg";
    fs::create_directories(cfg);
    std::ofstream(cfg / "connector.conf") << "# kept\nPort=5001\nUpgradeVersion=9.1.0.7\nUpgradeCode=0\n";

    UpgradeOptions options;
    options.configDirectory = L"C:\\cfg";
    testing::internal::CaptureStderr();
    EXPECT_NE(launchInstaller(options), 0);
    testing::internal::GetCapturedStderr();

    std::ifstream in(cfg / "connector.conf");
    std::stringstream text;
    text << in.rdbuf();
    const std::string conf = text.str();
    EXPECT_NE(conf.find("# kept"), std::string::npos) << conf;
    EXPECT_NE(conf.find("Port=5001"), std::string::npos) << conf;
    ConnectorConfig* config = ConnectorConfig::instance();
    EXPECT_FALSE(config->isSet(kConfigUpgradeVersion));
    EXPECT_EQ(config->getValue(kConfigUpgradeCode), "5129");
    EXPECT_EQ(config->getValue(kConfigUpgradeError), "The upgrade installer cannot be run in this build");
    config->setConfigDirectory("");

    fs::remove_all(root);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

TEST(UpgradeJob, ErrorTextIsKeptOnOneLine)
{
    struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"", ""},           {"plain", "plain"},     {"a\r\nb", "a b"},
        {"a\nb\n", "a b "}, {"a\r\n\r\nb", "a  b"}, {"lone\rcr", "lone\rcr"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asOneLine(c.text), c.line) << c.text;
}

} // namespace
