#pragma once
// A host with SQL Server for the service's tests: a platform root whose tools/sqlcmd is the stand-in built beside
// the tests (behind a wrapper that counts its runs), the agent's temporary-data folder on C:, and instance fixtures
// whose Windows login is the account the tests run as.
#include "hostagents/platform/accounts.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/sql_server_instances.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace sqlserver_testing {

// A wall clock that stands where the test puts it (milliseconds since 1970), for the time stamps in file names.
// Sleeps are real (a child's run is polled with them), and a child's time-out, measured on the wall clock, never
// comes while it stands.
class SetClock : public platform::Clock {
public:
    std::chrono::system_clock::time_point now() override
    {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    int64_t ms = 0;
};

class SqlServerHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        const fs::path built = fs::path(platform::moduleFileName()).parent_path() / "zur-sqlcmd";
        ASSERT_TRUE(fs::exists(built)) << built;
        fs::create_directories(root_.path() / "tools");
        fs::copy_file(built, root_.path() / "tools" / "zur-sqlcmd");
        std::ofstream(root_.path() / "tools" / "sqlcmd")
            << "#!/bin/sh\necho run >> \"$ZUROZIRA_PLATFORM_ROOT/sqlcmd.runs\"\n"
               "q=; p=; for a in \"$@\"; do [ \"$p\" = -Q ] && q=$a; p=$a; done\n"
               "[ -n \"$q\" ] && printf '%s\\n' \"$q\" >> \"$ZUROZIRA_PLATFORM_ROOT/sqlcmd.queries\"\n"
               "exec \"$ZUROZIRA_PLATFORM_ROOT/tools/zur-sqlcmd\" \"$@\"\n";
        fs::permissions(root_.path() / "tools" / "sqlcmd", fs::perms::owner_all);
        InstallationPaths::instance()->tmpDataDir = "C:\\Program Files\\Talvoro\\tmpdata";
        fs::create_directories(root_.path() / "drives" / "C" / "Program Files" / "Talvoro" / "tmpdata");
        platform::computerNameNetBios(host_);
        for (const std::string& entry : platform::accountEnvironment(nullptr)) {
            if (entry.rfind("USERDOMAIN=", 0) == 0)
                self_ = entry.substr(11) + self_;
            else if (entry.rfind("USERNAME=", 0) == 0)
                self_ += "\\" + entry.substr(9);
        }
    }
    void TearDown() override { InstallationPaths::instance()->tmpDataDir.clear(); }

    // An instance whose Windows login is the tests' own account (sysadmin as asked).
    platform::SqlServerInstance instance(const std::string& name, bool sysadmin = true)
    {
        platform::SqlServerInstance made;
        made.name = name;
        made.version = "SQL Server 2019 (15.0.2000.5)";
        made.logins.push_back({self_, "0x01", "", true, sysadmin});
        return made;
    }
    static platform::SqlServerDatabase database(const std::string& name, const std::string& recovery = "FULL")
    {
        platform::SqlServerDatabase made;
        made.name = name;
        made.recovery = recovery;
        made.files.push_back({name, "C:\\Data\\" + name + ".mdf"});
        made.files.push_back({name + "_log", "C:\\Data\\" + name + "_log.ldf"});
        return made;
    }
    void save(const platform::SqlServerInstance& made)
    {
        ASSERT_EQ(platform::writeSqlServerInstance(platform::SqlServerInstanceLock(made.name), made), 0);
    }
    platform::SqlServerInstance load(const std::string& name)
    {
        platform::SqlServerInstance read;
        std::string error;
        EXPECT_TRUE(platform::readSqlServerInstance(name, read, error)) << error;
        return read;
    }
    std::vector<std::string> databaseNames(const std::string& instanceName)
    {
        std::vector<std::string> names;
        for (const auto& found : load(instanceName).databases)
            names.push_back(found.name + ":" + found.state);
        return names;
    }
    // How many times sqlcmd has run.
    int runs()
    {
        std::ifstream file(root_.path() / "sqlcmd.runs");
        int count = 0;
        for (std::string line; std::getline(file, line);)
            ++count;
        return count;
    }
    // The -Q statements of the runs, in order.
    std::vector<std::string> queries()
    {
        std::ifstream file(root_.path() / "sqlcmd.queries");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }
    // What the runs left in the agent's sqlcmd folder (nothing, once each run has ended).
    std::vector<std::string> leftInTemporaryFolder()
    {
        std::vector<std::string> left;
        const auto folder = root_.path() / "drives" / "C" / "Program Files" / "Talvoro" / "tmpdata" / "sqlcmd";
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                left.push_back(entry.path().filename().string());
        return left;
    }
    std::filesystem::path drive(const char* letter) const { return root_.path() / "drives" / letter; }

    core_testing::TempPlatformRoot root_{"sqlsvc"};
    std::string host_;
    std::string self_;
};

} // namespace sqlserver_testing
