#pragma once
// A host with Oracle for the runner's tests: a platform root seeded as an installation is (zur-seed-platform built
// beside the tests: the installation folder, its wrappers and scripts in tal_scripts, and the SQL*Plus and RMAN
// stand-in in tools/), the installation paths read from its registry as the agent reads them at start-up, and the
// database ORCL.
#include "hostagents/platform/accounts.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/oracle_databases.h"
#include "hostagents/platform/service_control_manager_impl.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/oracle/asm_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace oracle_testing {

namespace fs = std::filesystem;

inline std::string fileText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Held by every test that starts an ASM monitor or needs none running: test programs run side by side, and the
// monitor they look for is any process of the machine. The lock is on the test program's own file, which every
// run of it shares, so nothing is left behind.
class AsmMonitorLock {
public:
    AsmMonitorLock() : fd_(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~AsmMonitorLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    AsmMonitorLock(const AsmMonitorLock&) = delete;
    AsmMonitorLock& operator=(const AsmMonitorLock&) = delete;

private:
    int fd_;
};

// A process named as ASM's monitor (asm_pmon_+ASM), of the test's own user, while it lives. Hold an AsmMonitorLock.
class AsmMonitorProcess {
public:
    AsmMonitorProcess()
    {
        // The pipe closes when the child has become that program.
        int started[2];
        if (::pipe2(started, O_CLOEXEC) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::execl("/bin/sleep", "asm_pmon_+ASM", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(started[1]);
        char byte;
        while (child_ > 0 && ::read(started[0], &byte, 1) > 0) {}
        ::close(started[0]);
    }
    ~AsmMonitorProcess()
    {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    AsmMonitorProcess(const AsmMonitorProcess&) = delete;
    AsmMonitorProcess& operator=(const AsmMonitorProcess&) = delete;
    bool running() const { return child_ > 0; }

private:
    pid_t child_ = -1;
};

// The registrations of the file-backed manager; the services named running (in lower case) report SERVICE_RUNNING,
// asked one by one or enumerated, as a started Oracle service would.
class RunningServices : public platform::FileServiceControlManager {
public:
    explicit RunningServices(std::set<std::string> running) : running_(std::move(running)) {}
    uint32_t queryServiceStatus(const std::string& name, platform::ServiceStatus& status) override
    {
        const uint32_t error = FileServiceControlManager::queryServiceStatus(name, status);
        if (error == 0 && runs(name))
            status.currentState = platform::SERVICE_RUNNING;
        return error;
    }
    uint32_t enumServicesStatus(std::vector<platform::ServiceEntry>& services) override
    {
        const uint32_t error = FileServiceControlManager::enumServicesStatus(services);
        for (platform::ServiceEntry& service : services)
            if (runs(service.config.name))
                service.status.currentState = platform::SERVICE_RUNNING;
        return error;
    }

private:
    bool runs(std::string name) const
    {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return running_.count(name) != 0;
    }
    std::set<std::string> running_;
};

class OracleHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = *InstallationPaths::instance();
        const fs::path seed = fs::path(platform::moduleFileName()).parent_path() / "zur-seed-platform";
        ASSERT_TRUE(fs::exists(seed)) << seed;
        const std::string command = "'" + seed.string() + "' '" + root_.path().string() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ASSERT_EQ(InstallationPaths::instance()->initFromRegistry(), 0);
        ConnectorConfig::instance()->setConfigDirectory(InstallationPaths::instance()->configDir);

        platform::OracleDatabase orcl;
        orcl.sid = "ORCL";
        orcl.services = "orcl.example.com";
        orcl.users.push_back({"SYSTEM", "manager", ""});
        orcl.users.push_back({"BACKUP", "b4ckup", "sysdba sysbackup"});
        save(orcl);
    }
    void TearDown() override
    {
        ConnectorConfig::instance()->setConfigDirectory("");
        *InstallationPaths::instance() = saved_;
    }

    static void save(const platform::OracleDatabase& database)
    {
        ASSERT_EQ(platform::writeOracleDatabase(platform::OracleDatabaseLock(database.sid), database), 0);
    }
    // The SQL*Plus connect argument of an account of ORCL: the connect text and its five fields.
    static std::string connectArgument(const std::string& user, const std::string& password,
                                       const std::string& role = "sysdba")
    {
        return "\"" + user + "/" + password + "@orcl.example.com as " + role +
               "|C:\\oracle\\home|ORCL|ORCL|db|\"";
    }
    fs::path scripts() const { return root_.path() / "drives/C/Program Files/Talvoro/tal_scripts"; }
    fs::path tools() const { return root_.path() / "tools"; }
    std::string record() const { return fileText(root_.path() / "oracle/record.txt"); }
    // A program of the test's own in tools/, first on the tool path. A seeded tool is a link to the built program:
    // it is replaced, never written through.
    void writeTool(const std::string& name, const std::string& body)
    {
        const fs::path file = tools() / name;
        fs::remove(file);
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }
    void writeScript(const std::string& name, const std::string& text) { std::ofstream(scripts() / name) << text; }
    void setConfig(const std::string& line)
    {
        std::ofstream(root_.path() / "drives/C/Program Files/Talvoro/config/connector.conf") << line << "\n";
    }

    core_testing::TempPlatformRoot root_{"oracle"};
    core_testing::LogCapture log_;
    InstallationPaths saved_;
};

// ORCL in archive-log mode with the BACKUP account and two datafiles, as the backup runs find it.
inline platform::OracleDatabase archivingOrcl()
{
    platform::OracleDatabase orcl;
    orcl.sid = "ORCL";
    orcl.services = "orcl.example.com";
    orcl.logmode = "ARCHIVELOG";
    orcl.users.push_back({"BACKUP", "b4ckup", "sysdba sysbackup"});
    orcl.datafiles.push_back({"1", "SYSTEM", "C:\\oradata\\system01.dbf", "ONLINE", false});
    orcl.datafiles.push_back({"2", "USERS", "C:\\oradata\\users01.dbf", "ONLINE", false});
    return orcl;
}

// ORCL as the stand-in holds it now.
inline platform::OracleDatabase currentOrcl()
{
    platform::OracleDatabase database;
    std::string error;
    EXPECT_TRUE(platform::readOracleDatabase("ORCL", database, error)) << error;
    return database;
}

// The hot-backup state (ACTIVE or NOT ACTIVE) of each datafile of ORCL, in order.
inline std::vector<std::string> datafileBackupStates()
{
    std::vector<std::string> states;
    for (const platform::OracleDatafile& file : currentOrcl().datafiles)
        states.push_back(file.backup);
    return states;
}

// The Linux user the test runs as.
inline std::string ownLinuxUser()
{
    const struct passwd* self = ::getpwuid(::geteuid());
    return self ? self->pw_name : std::to_string(::geteuid());
}

// The grid account "grid" (password "gr1d pw"), whose Linux user is the test's own, for the ASM executors.
inline void useGridAccount(ASMInstance& asmInstance)
{
    platform::AccountRecord grid;
    grid.name = "grid";
    grid.linuxUser = ownLinuxUser();
    ASSERT_EQ(platform::createAccount(grid, "gr1d pw", 1000), 0u);
    ASSERT_EQ(asmInstance.setGridInfo("grid", "gr1d pw"), 0);
}

// Registers the database service OracleService<SID> with the service control manager stand-in; a RunningServices
// that names it in lower case reports it running.
inline void registerDatabaseService(const std::string& sid)
{
    platform::ServiceConfig service;
    service.name = "OracleService" + sid;
    service.binaryPath = "\"C:\\oracle\\home\\bin\\ORACLE.EXE\" " + sid;
    ASSERT_EQ(platform::serviceControlManager().createService(service), 0u);
}

} // namespace oracle_testing
