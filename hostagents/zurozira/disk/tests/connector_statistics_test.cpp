#include "hostagents/platform/clock.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ConnectorStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wmi_.emplace("connector-statistics");
        root_ = wmi_->root();
        platform::setClock(&clock_); // the requestor's pauses between attempts
        log_.emplace();
    }
    void TearDown() override
    {
        for (pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        log_.reset();
        platform::setClock(nullptr);
        wmi_.reset();
    }
    void write(const std::string& relative, const std::string& text)
    {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text;
    }
    // A process whose program file has the name: a copy of sleep that waits until the test ends. posix_spawn
    // returns once the child runs the program, so it is listed under that name at once.
    pid_t start(const std::string& programName, const char* seconds = "600", const char* folder = "programs")
    {
        fs::path program = root_ / folder / programName;
        fs::create_directories(program.parent_path());
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        pid_t child = spawn(program, seconds);
        children_.push_back(child);
        return child;
    }
    // A process of the program (a copy of its own) that has ended but is not reaped yet, a zombie until the test
    // ends.
    pid_t startEnded(const std::string& programName)
    {
        const pid_t child = start(programName, "0", "ended");
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
        return child;
    }
    static pid_t spawn(const fs::path& program, const char* seconds)
    {
        const std::string name = program.filename().string();
        char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>(seconds), nullptr};
        pid_t child = 0;
        EXPECT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
        return child;
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    // A platform root with WMI's stand-in and COM on the test's thread.
    std::optional<platform::testing::WmiRepositoryFixture> wmi_;
    fs::path root_;
    platform::testing::FakeClock clock_;
    std::optional<core_testing::LogCapture> log_;
    std::vector<pid_t> children_;
};

TEST_F(ConnectorStatisticsTest, EveryAgentProcessGetsALineAndOthersNone)
{
    fs::create_directories(root_ / "wmi" / "root" / "cimv2");
    std::vector<pid_t> agents = {start("ZurOzira"), start("zurozira")};
    std::vector<pid_t> others = {start("xzurozira")};
    // Whatever else runs on the machine costs no agent its line: programs whose own names are what the counters call
    // a further copy of the agent (names that begin with the agent's get lines), names that are no UTF-8 text or
    // that hold control characters.
    agents.push_back(start("ZurOzira#1"));
    agents.push_back(start("ZurOzira#1", "600", "elsewhere"));
    for (const char* name : {"x\xff", "x\xfe", "x\r", "x\n"})
        others.push_back(start(name));
    // An agent process that has ended but is not reaped yet is none.
    others.push_back(startEnded("ZurOzira"));
    // Agent processes start and end all the time while the query runs.
    std::atomic<bool> done{false};
    std::thread churn([program = root_ / "programs" / "ZurOzira", &done] {
        while (!done.load()) {
            const pid_t child = spawn(program, "0");
            if (child > 0)
                ::waitpid(child, nullptr, 0);
        }
    });
    OsdepVdsManager manager;
    EXPECT_EQ(manager.queryConnectorStats(), 0);
    done.store(true);
    churn.join();

    for (pid_t agent : agents)
        EXPECT_TRUE(logged("Connector statistics PID=" + std::to_string(agent) + " CPU=")) << agent << "\n"
                                                                                          << log_->text();
    for (pid_t other : others)
        EXPECT_FALSE(logged("Connector statistics PID=" + std::to_string(other) + " CPU=")) << other;
    EXPECT_TRUE(logged("System Statistics CPU="));
    EXPECT_FALSE(logged("System Statistics CPU=0% RAM(Available/Total)=0/0"));
}

TEST_F(ConnectorStatisticsTest, MissingClassesLeaveZerosOrLines)
{
    OsdepVdsManager manager;
    EXPECT_EQ(manager.queryConnectorStats(), 0); // no root\cimv2 in this root
    EXPECT_TRUE(logged("queryConnectorStats - Failed to connect to namespace root\\cimv2"));

    // A processor class without instances: the system line says CPU=0.
    write("wmi/root/cimv2/Win32_PerfFormattedData_Counters_ProcessorInformation.class",
          "class Win32_PerfFormattedData_Counters_ProcessorInformation\nproperty Name string key\n"
          "property PercentProcessorTime uint64\n");
    log_.emplace();
    EXPECT_EQ(manager.queryConnectorStats(), 0);
    EXPECT_TRUE(logged("System Statistics CPU=0% RAM(Available/Total)=")) << log_->text();
}

TEST_F(ConnectorStatisticsTest, AdapterAttributesAreLoggedFromWmi)
{
    OsdepVdsManager manager;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int result;
        const char* line;
    } cases[] = {
        {"no namespace", [] {}, -1, "queryHbaAttributes - Failed to connect to namespace root\\WMI"},
        {"no class", [&] { fs::create_directories(root_ / "wmi" / "root" / "wmi"); }, 0,
         "queryHbaAttributes - Failed to find MSFC_FCAdapterHBAAttributes"},
        {"no adapter", [&] { fs::create_directories(root_ / "fc"); }, 0, nullptr},
        {"two adapters",
         [&] {
             write("fc/hba0", "Manufacturer=Maker\nModel=FC-2\nModelDescription=Dual port\nSerialNumber=S1\n"
                              "FirmwareVersion=1.2\nDriverName=fcdrv\nDriverVersion=3.4\nNumberOfPorts=2\n"
                              "Active=true\n");
             write("fc/hba1", "Manufacturer=Maker\nNumberOfPorts=1\n");
         },
         0,
         "queryHbaAttributes - Manufacturer=Maker, Model=FC-2 ModelDescription=Dual port, SerialNumber=S1, "
         "FirmwareVersion=1.2, DriverName=fcdrv, DriverVersion=3.4, NumberOfPorts=2 Active=True"},
    };
    for (const Case& c : cases) {
        c.prepare();
        log_.emplace();
        EXPECT_EQ(manager.queryHbaAttributes(), c.result) << c.name;
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.name << "\n" << log_->text();
        } else {
            EXPECT_FALSE(logged("queryHbaAttributes")) << c.name << "\n" << log_->text();
        }
    }
    EXPECT_TRUE(logged("queryHbaAttributes - Manufacturer=Maker, Model= ModelDescription=, SerialNumber=, "
                       "FirmwareVersion=, DriverName=, DriverVersion=, NumberOfPorts=1 Active=False"));
}

} // namespace
