#include "hostagents/zurozira/jobs/aux/upgrade_job.h"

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
        {{"C:\\none.exe", "upgrade", "C:\\logs", "C:\\cfg", "C:\\setup.msi"}, 2,
         "Upgrader binary file 'C:\\none.exe' does not exist"},
        {{"C:\\up.exe", "upgrade", "C:\\logs", "C:\\nocfg", "C:\\setup.msi"}, 3,
         "Configuration directory 'C:\\nocfg' does not exist"},
        {{"C:\\up.exe", "upgrade", "C:\\logs", "C:\\cfg", "C:\\none.msi"}, 4,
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

} // namespace
