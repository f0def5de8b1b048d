#include "hostagents/zurozira/hyperv/scvmm_report.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/hyperv/file_text.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/hypervisor.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <csignal>

namespace {

using core_testing::LogCapture;
using core_testing::TempPlatformRoot;

namespace fs = std::filesystem;

// "host(address,count)[vm vm ...]" per host, in list order.
std::string summary(const std::vector<std::shared_ptr<Hypervisor>>& hosts)
{
    std::string text;
    for (const auto& host : hosts) {
        text += host->name + "(" + host->ipAddress + "," + std::to_string(host->vmCount) + ")[";
        for (const auto& vm : host->virtualMachines)
            text += vm->name + " ";
        text += "]";
    }
    return text;
}

std::string hostEntry(const std::string& name, const std::string& address, int count)
{
    return "<HOST><HyperVHost name=\"" + name + "\"/><IP ipaddress=\"" + address + "\"/><VM count=\"" +
           std::to_string(count) + "\"/></HOST>";
}

std::string vmEntry(const std::string& name, const std::string& host, const std::string& address,
                    const std::string& status = "Running", const std::string& platform = "HyperV")
{
    return "<VM><VirtualMachine name=\"" + name + "\"/><Status statusstring=\"" + status +
           "\"/><Platform virtualizationplatform=\"" + platform + "\"/><HyperV name=\"" + host + "\" ipaddress=\"" +
           address + "\"/></VM>";
}

struct ReportCase {
    const char* title;
    std::string report;
    std::string filter;
    int code;
    std::string hosts;
};

TEST(ScvmmReport, HostsAndMachinesAsTheReportListsThem)
{
    const std::string hosts =
        "<HyperVHosts>" + hostEntry("hv1", "10.0.0.1", 2) + hostEntry("hv2", "10.0.0.2", 1) + "</HyperVHosts>";
    const std::string vms = "<VMS>" + vmEntry("a", "hv1", "10.0.0.1") + vmEntry("b", "hv2", "10.0.0.2") + "</VMS>";
    const ReportCase cases[] = {
        {"empty report", "", "", 0, ""},
        {"report that does not parse", "<Report><HyperVHosts>", "", 0, ""},
        {"hosts and machines", "<R>" + hosts + vms + "</R>", "", 0, "hv1(10.0.0.1,2)[a ]hv2(10.0.0.2,1)[b ]"},
        {"ERROR after the hosts keeps them", "<R>" + hosts + "<ERROR/>" + vms + "</R>", "", kScvmmServiceDown,
         "hv1(10.0.0.1,2)[]hv2(10.0.0.2,1)[]"},
        {"two hosts of one name: the first",
         "<R><HyperVHosts>" + hostEntry("hv1", "1.1.1.1", 3) + hostEntry("hv1", "2.2.2.2", 7) + "</HyperVHosts></R>",
         "", 0, "hv1(1.1.1.1,3)[]"},
        {"Missing, Creation Failed and other platforms dropped",
         "<R><VMS>" + vmEntry("gone", "hv1", "a", "Missing") + vmEntry("bad", "hv1", "a", "Creation Failed") +
             vmEntry("vmw", "hv1", "a", "Running", "VMware") + vmEntry("none", "hv1", "a", "Running", "") +
             vmEntry("ok", "hv1", "a") + "</VMS></R>",
         "", 0, "hv1(a,0)[ok ]"},
        {"filter by address", "<R>" + hosts + vms + "</R>", "10.0.0.2", 0, "hv1(10.0.0.1,2)[]hv2(10.0.0.2,1)[b ]"},
        {"filter by name in other case", "<R>" + hosts + vms + "</R>", "HV1", 0,
         "hv1(10.0.0.1,2)[a ]hv2(10.0.0.2,1)[]"},
        {"address filter compared exactly", "<R>" + vms + "</R>", "10.0.0.10", 0, ""},
        {"machine on an unknown host (in VMS)", "<R><VMS>" + vmEntry("c", "hv9", "9.9.9.9") + "</VMS></R>", "", 0,
         "hv9(9.9.9.9,0)[c ]"},
        {"a machine without HyperV passes the filter",
         "<R><VMS><VM><VirtualMachine name=\"x\"/><Platform virtualizationplatform=\"HyperV\"/></VM></VMS></R>", "hv1",
         0, "(,0)[x ]"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::shared_ptr<Hypervisor>> list;
        EXPECT_EQ(readScvmmReport(c.report, c.filter, list), c.code);
        EXPECT_EQ(summary(list), c.hosts);
    }
}

TEST(ScvmmReport, MachineFieldsAreRead)
{
    std::vector<std::shared_ptr<Hypervisor>> list;
    ASSERT_EQ(readScvmmReport("<R><VMS><VM><VirtualMachine name=\"vm1\"/><VMId vmid=\"u-1\"/><OS name=\"Win\"/>"
                              "<CPU count=\"4\"/><Memory size=\"2048\"/><Location path=\"D:\\vms\"/>"
                              "<IP address=\"1.2.3.4\"/><IP address=\"5.6.7.8\"/><Status statusstring=\"Running\"/>"
                              "<Platform virtualizationplatform=\"HyperV\"/><HyperV name=\"hv\" ipaddress=\"9.9.9.9\"/>"
                              "</VM></VMS></R>",
                              "", list),
              0);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0]->virtualMachines.size(), 1u);
    const VirtualMachine& vm = *list[0]->virtualMachines[0];
    EXPECT_EQ(vm.uuid, "u-1");
    EXPECT_EQ(vm.osName, "Win");
    EXPECT_EQ(vm.processorCount, 4u);
    EXPECT_EQ(vm.memorySize, 2048u);
    EXPECT_EQ(vm.location, "D:\\vms");
    EXPECT_EQ(vm.ipAddresses, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
    EXPECT_EQ(vm.status, "Running");
    EXPECT_EQ(vm.hostName, "hv");
    EXPECT_EQ(vm.hostAddress, "9.9.9.9");
}

// An installation on a fresh platform root, the manager's setup in the registry, an account "scvmm" that logs
// on, and a fake powershell first on the tool path that records its arguments (one a line) and, when asked,
// writes a report and a log at the paths it is given.
class ScvmmScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("scvmm");
        fs::create_directories(root_->path() / "bin");
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", ((root_->path() / "bin").string() + ":" + savedPath_).c_str(), 1);
        InstallationPaths* paths = InstallationPaths::instance();
        saved_ = {paths->installDir, paths->tmpDataDir, paths->logDir};
        paths->installDir = "C:\\Program Files\\Talvoro";
        paths->tmpDataDir = paths->installDir + "\\tmpdata";
        paths->logDir = paths->installDir + "\\log";
        fs::create_directories(platform::hostPath(paths->tmpDataDir));
        fs::create_directories(platform::hostPath(paths->logDir));
        ConnectorConfig::instance()->setConfigDirectory(paths->installDir + "\\config");
        fs::create_directories(platform::hostPath(paths->installDir + "\\config"));
        setScvmm(L"2.0.1", L"C:\\SCVMM\\Server\\");
        platform::AccountRecord account;
        account.name = "scvmm";
        ASSERT_EQ(platform::createAccount(account, "pw", 1000), 0u);
        record_ = root_->path() / "powershell.args";
        threshold_ = TalvoroLogger::instance()->threshold(LogChannel::GENERIC);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    }
    void TearDown() override
    {
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, threshold_, true);
        ConnectorConfig::instance()->setConfigDirectory("");
        InstallationPaths* paths = InstallationPaths::instance();
        paths->installDir = saved_[0];
        paths->tmpDataDir = saved_[1];
        paths->logDir = saved_[2];
        ::setenv("PATH", savedPath_.c_str(), 1);
        root_.reset();
    }

    static void setScvmm(const std::wstring& version, const std::wstring& installPath)
    {
        const wchar_t* key = L"SOFTWARE\\Microsoft\\Microsoft System Center Virtual Machine Manager Server\\Setup";
        platform::registry().createKey(platform::RegistryRoot::LocalMachine, key);
        platform::registry().setValue(platform::RegistryRoot::LocalMachine, key, L"ProductVersion", 1,
                                      platform::registryString(version));
        platform::registry().setValue(platform::RegistryRoot::LocalMachine, key, L"InstallPath", 1,
                                      platform::registryString(installPath));
    }

    // The fake: records its arguments, then runs `body` (where $report and $log are the host paths of the
    // report and the log it was given).
    void writePowershell(const std::string& body)
    {
        fs::path tool = root_->path() / "bin" / "powershell.exe";
        std::ofstream(tool) << "#!/bin/sh\n"
                            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record_.string() << "'\n"
                            << "report=; log=\n"
                            << "while [ $# -gt 0 ]; do case \"$1\" in\n"
                            << "  -XMLFilename) report=$(printf '%s' \"$2\" | sed 's|^C:|" << driveC()
                            << "|; s|\\\\|/|g');;\n"
                            << "  -LogFile) log=$(printf '%s' \"$2\" | sed 's|^C:|" << driveC() << "|; s|\\\\|/|g');;\n"
                            << "esac; shift; done\n"
                            << body << "\n";
        fs::permissions(tool, fs::perms::owner_all);
    }
    static std::string driveC() { return platform::driveFolder(L'C'); }

    std::vector<std::string> recordedArguments()
    {
        std::vector<std::string> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static std::string hostFile(const std::string& windowsPath) { return platform::hostPath(windowsPath); }

    std::optional<TempPlatformRoot> root_;
    LogCapture log_;
    fs::path record_;
    std::string savedPath_;
    std::vector<std::string> saved_;
    int threshold_ = 0;
};

TEST_F(ScvmmScriptTest, CommandLineAndFilesOfADiscovery)
{
    // A report over three lines, one break inside an attribute value, and a log.
    writePowershell("printf '<R><HyperVHosts>%s</HyperVHosts>\\n<VMS>%s</VMS><VMS><VM><VirtualMachine name=\"v\\nm2\"/>"
                    "<Platform virtualizationplatform=\"HyperV\"/><HyperV name=\"hv1\"/></VM></VMS></R>\\n' '" +
                    hostEntry("hv1", "10.0.0.1", 2) + "' '" + vmEntry("vm1", "hv1", "10.0.0.1") +
                    "' > \"$report\"\nprintf 'line one\\n' > \"$log\"");
    auto service = std::make_unique<HypervManagementService>();
    std::vector<std::shared_ptr<Hypervisor>> hosts;
    ASSERT_EQ(service->getHypervisorsFromSCVMM("", L"scvmm", L"pw", "req-7", "engine", "P1", hosts), 0);
    EXPECT_EQ(summary(hosts), "hv1(10.0.0.1,2)[vm1 vm2 ]");

    std::string dns;
    ASSERT_TRUE(platform::computerNameDnsFullyQualified(dns));
    const std::string install = "C:\\Program Files\\Talvoro";
    const std::string report = install + "\\tmpdata\\P1_VMInfo.xml";
    const std::string logFile = install + "\\log\\P1_VMMGetVirtualMachine.log";
    EXPECT_EQ(recordedArguments(),
              (std::vector<std::string>{"-ExecutionPolicy", "Bypass", "-File",
                                        install + "\\tal_scripts\\VMMGetVirtualMachine.ps1", "-VMMCmdShellPath",
                                        "C:\\SCVMM\\Server\\bin\\Microsoft.SystemCenter.VirtualMachineManager",
                                        "-VMMServerName", dns, "-XMLFilename", report, "-LogFile", logFile, "-Ver", "2",
                                        "-ID", "req-7", "-Reqfrom", "engine"}));
    const std::string line =
        "powershell.exe -ExecutionPolicy Bypass -File \"" + install +
        "\\tal_scripts\\VMMGetVirtualMachine.ps1\" -VMMCmdShellPath "
        "\"C:\\SCVMM\\Server\\bin\\Microsoft.SystemCenter.VirtualMachineManager\" -VMMServerName \"" +
        dns + "\" -XMLFilename \"" + report + "\" -LogFile \"" + logFile +
        "\" -Ver \"2\" -ID \"req-7\" -Reqfrom \"engine\"";
    EXPECT_NE(log_.text().find("HypervManagementService::RunScript: " + line + " \n"), std::string::npos)
        << log_.text();
    EXPECT_NE(log_.text().find("VMMGetVirtualMachine.log: line one"), std::string::npos);
    EXPECT_FALSE(fs::exists(hostFile(report)));
    EXPECT_FALSE(fs::exists(hostFile(logFile)));
}

TEST_F(ScvmmScriptTest, FileLinesWithoutTheByteOrderMark)
{
    const std::string file = "C:\\Program Files\\Talvoro\\tmpdata\\lines.txt";
    std::vector<std::string> lines{"stale"};
    EXPECT_FALSE(readFileLines(file, lines));
    EXPECT_TRUE(lines.empty());
    std::ofstream(hostFile(file)) << "\xEF\xBB\xBF<a>\nb\r\n\n\xEF\xBB\xBF"
                                     "c";
    ASSERT_TRUE(readFileLines(file, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"<a>", "b\r", "",
                                               "\xEF\xBB\xBF"
                                               "c"}));
}

TEST_F(ScvmmScriptTest, ThreadPrefixOtherVersionAndNoOptionalValues)
{
    setScvmm(L"4.1", L"C:\\SCVMM/Server");
    writePowershell("");
    auto service = std::make_unique<HypervManagementService>();
    std::vector<std::shared_ptr<Hypervisor>> hosts;
    ASSERT_EQ(service->getHypervisorsFromSCVMM("", L"scvmm", L"pw", "", "", "", hosts), 0);
    EXPECT_TRUE(hosts.empty());
    std::vector<std::string> args = recordedArguments();
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[5], "C:\\SCVMM\\bin\\psModules\\virtualmachinemanager\\virtualmachinemanager");
    EXPECT_TRUE(std::regex_match(args[9], std::regex(R"(C:\\Program Files\\Talvoro\\tmpdata\\Thread_\d+_VMInfo\.xml)")))
        << args[9];
    EXPECT_TRUE(std::regex_match(
        args[11], std::regex(R"(C:\\Program Files\\Talvoro\\log\\Thread_\d+_VMMGetVirtualMachine\.log)")))
        << args[11];
    EXPECT_EQ(args[13], "4");
}

TEST_F(ScvmmScriptTest, FailuresBeforeAndDuringTheScript)
{
    writePowershell("");
    auto service = std::make_unique<HypervManagementService>();
    struct Case {
        const char* title;
        std::wstring user;
        std::wstring password;
        std::string id;
        std::string prefix;
        int code;
    } cases[] = {
        {"wrong password", L"scvmm", L"nope", "", "P", kScriptLogonFailed},
        {"unknown account", L"nobody", L"pw", "", "P", kScriptLogonFailed},
        {"no account", L"", L"", "", "P", kScriptLogonFailed},
        {"identifier with a line break", L"scvmm", L"pw", "a\n-Evil", "P", kScriptStartFailed},
        {"prefix leaving its folder", L"scvmm", L"pw", "", "..\\..\\x", kScriptStartFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::shared_ptr<Hypervisor>> hosts;
        EXPECT_EQ(service->getHypervisorsFromSCVMM("", c.user, c.password, c.id, "", c.prefix, hosts), c.code);
        EXPECT_FALSE(fs::exists(record_)) << "the script ran";
    }
    auto machine = std::make_shared<VirtualMachine>();
    machine->uuid = "u\r\n1";
    machine->userName = "scvmm";
    machine->password = "pw";
    EXPECT_EQ(service->removeVirtualMachineFromSCVMM(machine), kScriptStartFailed);
    EXPECT_FALSE(fs::exists(record_));
}

// Identifiers and requesters come over the wire: whatever they hold, each reaches the script as one argument, after
// its own switch, and nothing of it becomes an argument of its own.
TEST_F(ScvmmScriptTest, EachValueReachesTheScriptAsOneArgument)
{
    writePowershell("");
    auto service = std::make_unique<HypervManagementService>();
    const struct {
        const char* title;
        std::string id;
        std::string requester;
        std::string logged; // how the log shows the two values
    } cases[] = {
        {"a trailing backslash before the next value", "id\\", "engine -Injected yes",
         "-ID \"id\\\\\" -Reqfrom \"engine -Injected yes\""},
        {"quotes", "a\" -Evil \"b", "\"engine\"", "-ID \"a\\\" -Evil \\\"b\" -Reqfrom \"\\\"engine\\\"\""},
        {"backslashes before a quote", "x\\\\\"y", "\\\\server\\share\\",
         "-ID \"x\\\\\\\\\\\"y\" -Reqfrom \"\\\\server\\share\\\\\""},
        {"leading dashes", "-Injected", "--Reqfrom", "-ID \"-Injected\" -Reqfrom \"--Reqfrom\""},
        {"blanks and tabs", "  id with blanks  ", "\t", "-ID \"  id with blanks  \" -Reqfrom \"\t\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove(record_);
        std::vector<std::shared_ptr<Hypervisor>> hosts;
        ASSERT_EQ(service->getHypervisorsFromSCVMM("", L"scvmm", L"pw", c.id, c.requester, "P", hosts), 0);
        const std::vector<std::string> args = recordedArguments();
        ASSERT_EQ(args.size(), 18u);
        EXPECT_EQ(std::vector<std::string>(args.begin() + 14, args.end()),
                  (std::vector<std::string>{"-ID", c.id, "-Reqfrom", c.requester}));
        EXPECT_NE(log_.text().find(c.logged + " \n"), std::string::npos) << c.logged;
    }
}

TEST_F(ScvmmScriptTest, ScriptPastTheTimeLimitIsEnded)
{
    ASSERT_TRUE(ConnectorConfig::instance()->setInt(kConfigVMMInfoTimeout, 1));
    const fs::path pidFile = root_->path() / "powershell.pid";
    writePowershell("echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() + ".tmp' '" + pidFile.string() +
                    "'; exec sleep 600");
    common_testing::GatedClock clock;
    // The minute passes only once the script runs.
    clock.gate = [&] { return fs::exists(pidFile); };
    std::string report;
    std::string logName = "VMMGetVirtualMachine.log";
    EXPECT_EQ(
        HypervManagementService::RunScript("VMMGetVirtualMachine.ps1", report, logName, L"scvmm", L"pw", "", "", "T"),
        kScriptTimedOut);
    EXPECT_TRUE(report.empty());
    EXPECT_GE(clock.elapsedMs(), 60000);
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the script still runs";
}

TEST_F(ScvmmScriptTest, RemovalRunsAsTheMachinesAccountForItsUuid)
{
    writePowershell("printf 'removed\\n' > \"$log\"");
    auto service = std::make_unique<HypervManagementService>();
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = "vm1";
    machine->uuid = "u-1";
    machine->userName = "scvmm";
    machine->password = "pw";
    EXPECT_EQ(service->removeVirtualMachineFromSCVMM(machine), 0);
    std::vector<std::string> args = recordedArguments();
    ASSERT_EQ(args.size(), 16u);
    EXPECT_EQ(args[3], "C:\\Program Files\\Talvoro\\tal_scripts\\VMMRemoveVirtualMachine.ps1");
    EXPECT_EQ(args[14], "-ID");
    EXPECT_EQ(args[15], "u-1");
    EXPECT_NE(log_.text().find("VMMRemoveVirtualMachine.log: removed"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(hostFile("C:\\Program Files\\Talvoro\\log")));
    machine->password = "wrong";
    EXPECT_EQ(service->removeVirtualMachineFromSCVMM(machine), kScriptLogonFailed);
}

} // namespace
