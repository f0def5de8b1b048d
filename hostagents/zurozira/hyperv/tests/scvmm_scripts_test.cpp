/*
 * Checks how a report from the SCVMM scripts turns into hypervisors with their machines, and how
 * those scripts are started, timed and cleaned up after. The report tests hand XML text straight
 * to readScvmmReport. Most fixture tests put a shell script in place of PowerShell, call the
 * service or RunScript, and look at the recorded arguments, the captured log and the files left
 * behind. The record of a run stays until it is removed, so a test that runs several scripts
 * deletes it first when it has to tell whether the latest one started.
 */
#include "hostagents/zurozira/hyperv/scvmm_report.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/faults.h"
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
#include "hostagents/zurozira/hyperv/testing/scvmm_script_fixture.h"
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

using hyperv_testing::hostEntry;
using hyperv_testing::vmEntry;

// One report with its expected result. The filter is a host name or address and drops machines,
// not hosts; an empty one drops no machine. The last field is the text that summary must give for
// the list.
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
        // An empty or unreadable report also gives code 0, so a caller cannot tell it from a
        // report without machines by the code alone.
        EXPECT_EQ(readScvmmReport(c.report, c.filter, list), c.code);
        EXPECT_EQ(summary(list), c.hosts);
    }
}

TEST(ScvmmReport, MachineFieldsAreRead)
{
    std::vector<std::shared_ptr<Hypervisor>> list;
    // There is no HyperVHosts part, so the host is made from the machine's HyperV element. The IP
    // element may come more than once, and its addresses are gathered in order.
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

using ScvmmScriptTest = hyperv_testing::ScvmmScriptFixture;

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
    // The report's lines are joined without their breaks before parsing, so the name split between
    // v and m2 comes back as vm2. The second VMS element is read like the first.
    EXPECT_EQ(summary(hosts), "hv1(10.0.0.1,2)[vm1 vm2 ]");

    std::string dns;
    ASSERT_TRUE(platform::computerNameDnsFullyQualified(dns));
    const std::string install = "C:\\Program Files\\Talvoro";
    const std::string report = install + "\\tmpdata\\P1_VMInfo.xml";
    const std::string logFile = install + "\\log\\P1_VMMGetVirtualMachine.log";
    EXPECT_EQ(recordedArguments(),
              (std::vector<std::string>{"-ExecutionPolicy", "Bypass", "-File",
                                        install + "\\tal_scripts\\VMMGetVirtualMachine.ps1",
                                        "-VMMCmdShellPath:C:\\SCVMM\\Server\\bin\\Microsoft.SystemCenter.VirtualMachineManager",
                                        "-VMMServerName:" + dns, "-XMLFilename:" + report, "-LogFile:" + logFile,
                                        "-Ver:2", "-ID:req-7", "-Reqfrom:engine"}));
    const std::string line =
        "powershell.exe -ExecutionPolicy Bypass -File \"" + install +
        "\\tal_scripts\\VMMGetVirtualMachine.ps1\" -VMMCmdShellPath:"
        "\"C:\\SCVMM\\Server\\bin\\Microsoft.SystemCenter.VirtualMachineManager\" -VMMServerName:\"" +
        dns + "\" -XMLFilename:\"" + report + "\" -LogFile:\"" + logFile +
        "\" -Ver:\"2\" -ID:\"req-7\" -Reqfrom:\"engine\"";
    EXPECT_NE(log_.text().find("HypervManagementService::RunScript: " + line + " \n"), std::string::npos)
        << log_.text();
    // The log's lines are copied under the script's log name without the prefix P1, and both files
    // are gone once they have been read.
    EXPECT_NE(log_.text().find("VMMGetVirtualMachine.log: line one"), std::string::npos);
    EXPECT_FALSE(fs::exists(hostFile(report)));
    EXPECT_FALSE(fs::exists(hostFile(logFile)));
}

TEST_F(ScvmmScriptTest, FileLinesWithoutTheByteOrderMark)
{
    const std::string file = "C:\\Program Files\\Talvoro\\tmpdata\\lines.txt";
    // The old entry shows that the list is emptied even when the file is missing and the call
    // returns false.
    std::vector<std::string> lines{"stale"};
    EXPECT_FALSE(readFileLines(file, lines));
    EXPECT_TRUE(lines.empty());
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. The literal is split because a c right after \xBF would be taken as a further hex
    // digit.
    std::ofstream(hostFile(file)) << "\xEF\xBB\xBF<a>\nb\r\n\n\xEF\xBB\xBF"
                                     "c";
    ASSERT_TRUE(readFileLines(file, lines));
    // The mark is dropped at the start of the file but kept as text on a later line. Carriage
    // returns stay, and the last line counts although no break ends it.
    EXPECT_EQ(lines, (std::vector<std::string>{"<a>", "b\r", "",
                                               "\xEF\xBB\xBF"
                                               "c"}));
}

TEST_F(ScvmmScriptTest, ThreadPrefixOtherVersionAndNoOptionalValues)
{
    // The path is cut at its last separator, forward or backward, so C:\SCVMM/Server gives
    // C:\SCVMM. Version 4.1 selects the psModules path and is passed on as 4.
    setScvmm(L"4.1", L"C:\\SCVMM/Server");
    writePowershell("");
    auto service = std::make_unique<HypervManagementService>();
    std::vector<std::shared_ptr<Hypervisor>> hosts;
    ASSERT_EQ(service->getHypervisorsFromSCVMM("", L"scvmm", L"pw", "", "", "", hosts), 0);
    EXPECT_TRUE(hosts.empty());
    std::vector<std::string> args = recordedArguments();
    // A discovery with an ID and a requester has eleven arguments; without them the two switches
    // are left out, not sent empty.
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[4], "-VMMCmdShellPath:C:\\SCVMM\\bin\\psModules\\virtualmachinemanager\\virtualmachinemanager");
    // Without a prefix from the caller the file names begin with Thread_ and a number instead.
    EXPECT_TRUE(std::regex_match(
        args[6], std::regex(R"(-XMLFilename:C:\\Program Files\\Talvoro\\tmpdata\\Thread_\d+_VMInfo\.xml)")))
        << args[6];
    EXPECT_TRUE(std::regex_match(
        args[7], std::regex(R"(-LogFile:C:\\Program Files\\Talvoro\\log\\Thread_\d+_VMMGetVirtualMachine\.log)")))
        << args[7];
    EXPECT_EQ(args[8], "-Ver:4");
}

TEST_F(ScvmmScriptTest, FailuresBeforeAndDuringTheScript)
{
    writePowershell("");
    auto service = std::make_unique<HypervManagementService>();
    // The first three cases fail at logon. The last two have a good account and are refused for a
    // value that would break a line or lead the file names out of their folder.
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
    // The account is good, so the failure comes from the line break in the uuid, which would go to
    // the script as its ID.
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
         "-ID:\"id\\\\\" -Reqfrom:\"engine -Injected yes\""},
        {"quotes", "a\" -Evil \"b", "\"engine\"", "-ID:\"a\\\" -Evil \\\"b\" -Reqfrom:\"\\\"engine\\\"\""},
        {"backslashes before a quote", "x\\\\\"y", "\\\\server\\share\\",
         "-ID:\"x\\\\\\\\\\\"y\" -Reqfrom:\"\\\\server\\share\\\\\""},
        {"leading dashes bind as values", "-Injected", "--Reqfrom", "-ID:\"-Injected\" -Reqfrom:\"--Reqfrom\""},
        {"blanks and tabs", "  id with blanks  ", "\t", "-ID:\"  id with blanks  \" -Reqfrom:\"\t\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Without this, a run that did not start would leave the previous case's arguments to be
        // compared.
        fs::remove(record_);
        std::vector<std::shared_ptr<Hypervisor>> hosts;
        ASSERT_EQ(service->getHypervisorsFromSCVMM("", L"scvmm", L"pw", c.id, c.requester, "P", hosts), 0);
        const std::vector<std::string> args = recordedArguments();
        ASSERT_EQ(args.size(), 11u);
        EXPECT_EQ(std::vector<std::string>(args.begin() + 9, args.end()),
                  (std::vector<std::string>{"-ID:" + c.id, "-Reqfrom:" + c.requester}));
        EXPECT_NE(log_.text().find(c.logged + " \n"), std::string::npos) << c.logged;
    }
}

// The module path and version the script gets from the manager's setup, and what a run that cannot start leaves
// to its caller.
TEST_F(ScvmmScriptTest, CommandLineFromTheManagersSetup)
{
    writePowershell("");
    const std::string vmm2 = "\\bin\\Microsoft.SystemCenter.VirtualMachineManager";
    const std::string modules = "\\bin\\psModules\\virtualmachinemanager\\virtualmachinemanager";
    const struct {
        const wchar_t* version; // null: no value
        const wchar_t* installPath;
        std::string shellPath;
        std::string ver;
    } cases[] = {
        {L"2.0.5000.0", L"C:\\VMM\\", "C:\\VMM" + vmm2, "2"},
        {L"3.2.7510.0", L"C:\\VMM\\", "C:\\VMM" + modules, "3"},
        {L"1.0", L"C:\\VMM\\", "C:\\VMM" + modules, "1"},
        {nullptr, L"C:\\VMM\\", "C:\\VMM" + modules, ""},
        {L"", L"C:\\VMM\\", "C:\\VMM" + modules, ""},
        {L"2.1", L"VMM", "VMM" + vmm2, "2"},
        {L"4.0", L"D:\\Program Files\\VMM\\Server", "D:\\Program Files\\VMM" + modules, "4"},
    };
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Microsoft System Center Virtual Machine Manager Server\\Setup";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shellPath + " " + c.ver);
        fs::remove(record_);
        setScvmm(c.version ? c.version : L"", c.installPath);
        // The line above has written an empty version, which is a case of its own, so the case
        // without a version has to delete the value afterwards.
        if (!c.version)
            platform::registry().deleteValue(platform::RegistryRoot::LocalMachine, key, L"ProductVersion");
        std::string report;
        // Goes in as the bare file name and comes back as the full path with the prefix, so it is
        // set anew for each run.
        std::string logName = "VMMGetVirtualMachine.log";
        ASSERT_EQ(HypervManagementService::RunScript("VMMGetVirtualMachine.ps1", report, logName, L"scvmm", L"pw", "",
                                                     "", "T"),
                  0);
        const std::vector<std::string> args = recordedArguments();
        EXPECT_EQ(args.at(4), "-VMMCmdShellPath:" + c.shellPath);
        // An empty version cannot take the colon form (which would bind the next argument): it is a value apart.
        const std::vector<std::string> ver =
            c.ver.empty() ? std::vector<std::string>{"-Ver", ""} : std::vector<std::string>{"-Ver:" + c.ver};
        // Taken from index 8 to the end, which also proves that nothing follows the version when
        // ID and requester are empty.
        EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.end()), ver);
        EXPECT_EQ(report, "C:\\Program Files\\Talvoro\\tmpdata\\T_VMInfo.xml");
        EXPECT_EQ(logName, "C:\\Program Files\\Talvoro\\log\\T_VMMGetVirtualMachine.log");
    }

    // A wrong password: no process, no report path, and the log's full path already given back.
    fs::remove(record_);
    // The stale text shows that a failed logon empties the report path rather than leaving the
    // caller with an older one.
    std::string report = "stale";
    std::string logName = "VMMGetVirtualMachine.log";
    EXPECT_EQ(HypervManagementService::RunScript("VMMGetVirtualMachine.ps1", report, logName, L"scvmm", L"wrong", "",
                                                 "", "T"),
              kScriptLogonFailed);
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_EQ(report, "");
    EXPECT_EQ(logName, "C:\\Program Files\\Talvoro\\log\\T_VMMGetVirtualMachine.log");

    // No host name: the log name stays as it was given.
    platform::setFault("gethostname", 11001);
    logName = "VMMGetVirtualMachine.log";
    // The host name is needed for -VMMServerName and is asked for before the full log path is
    // given back, which is why this failure leaves logName untouched while the wrong password did
    // not.
    EXPECT_EQ(HypervManagementService::RunScript("VMMGetVirtualMachine.ps1", report, logName, L"scvmm", L"pw", "", "",
                                                 "T"),
              kScriptNoHostName);
    platform::clearFaults();
    EXPECT_EQ(logName, "VMMGetVirtualMachine.log");
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_NE(log_.text().find("HypervManagementService::RunScript: Could not retrieve HostName. Error "),
              std::string::npos);
}

// A report and a log that an earlier run of the same name left are not this run's: a script that writes neither
// finds nothing.
TEST_F(ScvmmScriptTest, FilesOfAnEarlierRunAreGoneBeforeTheScriptStarts)
{
    const std::string report = hostFile("C:\\Program Files\\Talvoro\\tmpdata\\J1_VMInfo.xml");
    const std::string logFile = hostFile("C:\\Program Files\\Talvoro\\log\\J1_VMMGetVirtualMachine.log");
    // The fake says whether the two files were still there when it ran.
    writePowershell("if [ -e \"$report\" ] || [ -e \"$log\" ]; then echo seen > '" + (root_->path() / "seen").string() +
                    "'; fi");
    std::ofstream(report) << "<R><HyperVHosts>" << hostEntry("old", "10.9.9.9", 1) << "</HyperVHosts></R>\n";
    std::ofstream(logFile) << "old log line\n";
    auto service = std::make_unique<HypervManagementService>();
    std::vector<std::shared_ptr<Hypervisor>> hosts;
    EXPECT_EQ(service->getHypervisorsFromSCVMM("", L"scvmm", L"pw", "", "", "J1", hosts), 0);
    EXPECT_TRUE(hosts.empty()) << summary(hosts);
    EXPECT_FALSE(fs::exists(root_->path() / "seen"));
    EXPECT_EQ(log_.text().find("old log line"), std::string::npos);
    EXPECT_FALSE(fs::exists(report));
    EXPECT_FALSE(fs::exists(logFile));

    // A leftover that cannot be deleted (a folder in its place) stops the run before the script.
    fs::create_directories(fs::path(report) / "held");
    fs::remove(record_);
    EXPECT_EQ(service->getHypervisorsFromSCVMM("", L"scvmm", L"pw", "", "", "J1", hosts), kScriptStartFailed);
    EXPECT_FALSE(fs::exists(record_));
    // The path is now a folder that holds another one. A plain remove fails on a folder that is
    // not empty, which is also what made this leftover impossible to delete before the run.
    fs::remove_all(report);
}

TEST_F(ScvmmScriptTest, ReportOfOnlyTheByteOrderMarkIsOneEmptyLine)
{
    const std::string file = "C:\\Program Files\\Talvoro\\tmpdata\\bom.txt";
    std::ofstream(hostFile(file)) << "\xEF\xBB\xBF\n";
    std::vector<std::string> lines;
    ASSERT_TRUE(readFileLines(file, lines));
    EXPECT_EQ(lines, std::vector<std::string>{""});
}

// A script past VMMInfoTimeout minutes is ended; a limit that is no decimal number is read as the default of 15
// minutes, and said so.
TEST_F(ScvmmScriptTest, ScriptPastTheTimeLimitIsEnded)
{
    // The second field is the limit expected to apply, and the third tells whether the log must
    // complain about the value: ten is not a number, so 15 applies.
    const struct {
        const char* value;
        int64_t minutes;
        bool warned;
    } cases[] = {{"1", 1, false}, {"ten", 15, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        log_.clear();
        ASSERT_TRUE(ConnectorConfig::instance()->setValue(kConfigVMMInfoTimeout, c.value));
        const fs::path pidFile = root_->path() / "powershell.pid";
        // The gate opens when this file exists, so the one from the previous case has to go before
        // the next script starts.
        fs::remove(pidFile);
        // The process ID is written under a temporary name and then moved, so the file cannot be
        // seen half written. exec replaces the shell with sleep under the same ID, so the ID
        // checked later is that of the process which must be ended.
        writePowershell("echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() + ".tmp' '" +
                        pidFile.string() + "'; exec sleep 600");
        common_testing::GatedClock clock;
        // The time passes only once the script runs.
        clock.gate = [&] { return fs::exists(pidFile); };
        std::string report;
        std::string logName = "VMMGetVirtualMachine.log";
        EXPECT_EQ(HypervManagementService::RunScript("VMMGetVirtualMachine.ps1", report, logName, L"scvmm", L"pw", "",
                                                     "", "T"),
                  kScriptTimedOut);
        EXPECT_TRUE(report.empty());
        // The limit must be reached but not passed by a full minute: a value of 1 ends between
        // 60000 and 120000 ms on the test's clock, the default of 15 between 900000 and 960000.
        EXPECT_GE(clock.elapsedMs(), c.minutes * 60000);
        EXPECT_LT(clock.elapsedMs(), (c.minutes + 1) * 60000);
        EXPECT_EQ(log_.text().find("\"ten\" of key VMMInfoTimeout is not a valid number") != std::string::npos,
                  c.warned)
            << log_.text();
        pid_t pid = 0;
        std::ifstream(pidFile) >> pid;
        ASSERT_GT(pid, 0);
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            // Signal 0 sends nothing and just asks whether the process exists. An ended child
            // keeps its ID until it is waited for, so the loop allows up to 500 times 10 ms, about
            // 5 seconds.
            gone = ::kill(pid, 0) != 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "the script still runs";
    }
}

// A machine to remove, kept with the manager's account.
std::shared_ptr<VirtualMachine> machineToRemove(const std::string& uuid)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = "vm1";
    machine->uuid = uuid;
    machine->userName = "scvmm";
    machine->password = "pw";
    return machine;
}

TEST_F(ScvmmScriptTest, RemovalRunsAsTheMachinesAccountForItsUuid)
{
    writePowershell("printf 'removed\\n' > \"$log\"");
    auto service = std::make_unique<HypervManagementService>();
    auto machine = machineToRemove("u-1");
    EXPECT_EQ(service->removeVirtualMachineFromSCVMM(machine), 0);
    std::vector<std::string> args = recordedArguments();
    // One more than the nine of a discovery without ID and requester: a removal sends -ID but no
    // -Reqfrom.
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[3], "C:\\Program Files\\Talvoro\\tal_scripts\\VMMRemoveVirtualMachine.ps1");
    EXPECT_EQ(args[9], "-ID:u-1");
    EXPECT_NE(log_.text().find("VMMRemoveVirtualMachine.log: removed"), std::string::npos);
    // An empty folder shows that the log was deleted after reading, without the test having to
    // know the prefix of its name.
    EXPECT_TRUE(fs::is_empty(hostFile("C:\\Program Files\\Talvoro\\log")));
    machine->password = "wrong";
    EXPECT_EQ(service->removeVirtualMachineFromSCVMM(machine), kScriptLogonFailed);
}

// A removal script that fails did not remove the machine: its exit code makes the removal fail, its log still read.
TEST_F(ScvmmScriptTest, ARemovalScriptThatFailsFailsTheRemoval)
{
    writePowershell("printf 'not removed\\n' > \"$log\"; exit 3");
    auto service = std::make_unique<HypervManagementService>();
    // The script's own 3 is not what the caller gets: the removal returns a code of its own, and
    // the exit code can be found in the log.
    EXPECT_EQ(service->removeVirtualMachineFromSCVMM(machineToRemove("u-2")), kScriptWaitFailed);
    EXPECT_NE(log_.text().find("VMMRemoveVirtualMachine.log: not removed"), std::string::npos);
    EXPECT_NE(log_.text().find("VMMRemoveVirtualMachine.ps1 for u-2 exited with 3"), std::string::npos) << log_.text();
}

} // namespace
