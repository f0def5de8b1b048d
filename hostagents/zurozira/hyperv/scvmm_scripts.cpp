// The virtual-machine manager's scripts: running them as the manager's account, and reading the hosts and machines
// of the report that the discovery script writes.
#include "hostagents/zurozira/hyperv/scvmm_report.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/powershell_command.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/file_text.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/hypervisor.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/predicate.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace {

// Runs the virtual-machine manager's PowerShell scripts under a given account and turns the
// discovery report into hosts with their machines. RunScript works out the file names and
// arguments, clears files of an earlier run, starts the child process and maps its outcome to the
// kScript codes. getHypervisorsFromSCVMM then reads report and log, deletes both and passes the
// text to readScvmmReport; removeVirtualMachineFromSCVMM uses the log and the script's exit code
// instead. The file names come from the prefix or a per-thread number, so runs at the same time
// need different prefixes or different threads.
const wchar_t* const kScvmmSetupKey =
    L"SOFTWARE\\Microsoft\\Microsoft System Center Virtual Machine Manager Server\\Setup";

// A number per thread for the file names of callers that give no prefix, so that threads never share a report.
unsigned threadNumber()
{
    // The counter is shared by all threads and the number is fixed at a thread's first call: the
    // first thread to ask gets 1, the next 2, and each keeps its number for life.
    static std::atomic<unsigned> next{0};
    thread_local unsigned number = ++next;
    return number;
}

std::string scvmmSetupValue(const wchar_t* name)
{
    platform::RegistryValueData value;
    // A value that cannot be read comes back empty, and RunScript goes on with it: an empty
    // version selects the module path and gives an empty Ver.
    if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine, kScvmmSetupKey, name, value) != 0)
        return {};
    return platform::toUtf8(platform::registryStringValue(value.data));
}

// A value goes to the script as one argument whatever it holds; a line break alone is refused, as no value the
// scripts take has one and the logged command line must stay one line.
bool oneLine(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// The value as the logged command line shows it: between double quotes, each quote inside and the backslashes
// before a quote (or before the closing one) doubled as a Windows program reads its command line back.
std::string quotedForLog(const std::string& value)
{
    // Backslashes are counted, not copied, until the next character shows whether they stand
    // before a quote. Before an ordinary character they come out unchanged.
    std::string text = "\"";
    size_t backslashes = 0;
    for (char c : value) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1, the last of them escaping the quote: one
        // backslash and a quote come out as three backslashes and the quote.
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, '\\');
    return text + "\"";
}

// A prefix becomes part of two file names: one plain name only.
bool plainName(const std::string& name)
{
    return name.find_first_of("\\/:*?\"<>|\r\n") == std::string::npos && name != "." && name != "..";
}

void removeScriptFile(const char* caller, const std::string& path)
{
    // A file that cannot be deleted is only logged, since the script has already run and its
    // result still counts.
    if (!removePath(platform::fromUtf8(path), kRemoveAsFile | kRemoveMissingIsSuccess))
        LOG_WARN("HypervManagementService::%s: Couldn't delete %s: %s\n", caller, path,
                 SystemError(static_cast<int32_t>(platform::getLastError())));
}

// A report or log that an earlier run of the same name left would be read as this run's: it goes before the
// script starts, and a run whose old files cannot go does not start.
bool removeEarlierRunFile(const std::string& path)
{
    // A missing file counts as removed, so a first run is not held up.
    if (removePath(platform::fromUtf8(path), kRemoveAsFile | kRemoveMissingIsSuccess))
        return true;
    LOG_ERROR("HypervManagementService::RunScript: Couldn't delete %s of an earlier run: %s\n", path,
              SystemError(static_cast<int32_t>(platform::getLastError())));
    return false;
}

std::string attribute(const XmlCommand& element, const char* name) { return element.getAttribute(name); }

// A machine of the report's VMS list; false when the machine is dropped.
bool readMachine(const XmlCommand& vm, const std::string& hostFilter, VirtualMachine& machine)
{
    // The child elements may come in any order. A repeated element overwrites the earlier value,
    // except IP, which adds an address. Each reason to drop the machine is tested only when its
    // element turns up, so a machine without a Platform element is kept. After false the machine
    // may be half filled, and readMachines discards it.
    for (const XmlCommand* item = vm.firstChild; item; item = item->nextSibling) {
        const std::string& name = item->name;
        if (name == "VirtualMachine") {
            machine.name = attribute(*item, "name");
        } else if (name == "VMId") {
            machine.uuid = attribute(*item, "vmid");
        } else if (name == "OS") {
            machine.osName = attribute(*item, "name");
        } else if (name == "CPU") {
            // Text without a leading number gives 0, here and for the memory size.
            machine.processorCount = std::strtoull(attribute(*item, "count").c_str(), nullptr, 10);
        } else if (name == "Memory") {
            machine.memorySize = std::strtoull(attribute(*item, "size").c_str(), nullptr, 10);
        } else if (name == "Location") {
            machine.location = attribute(*item, "path");
        } else if (name == "IP") {
            machine.ipAddresses.push_back(attribute(*item, "address"));
        } else if (name == "Status") {
            machine.status = attribute(*item, "statusstring");
            if (machine.status == "Missing" || machine.status == "Creation Failed")
                return false;
        } else if (name == "Platform") {
            machine.platform = attribute(*item, "virtualizationplatform");
            if (machine.platform != "HyperV")
                return false;
        } else if (name == "HyperV") {
            machine.hostName = attribute(*item, "name");
            machine.hostAddress = attribute(*item, "ipaddress");
            // Dropped only when both comparisons fail. The name is compared without regard to case
            // and the address exactly, so the filter "HV01" keeps a machine on "hv01".
            if (!hostFilter.empty() && !boost::iequals(machine.hostName, hostFilter) &&
                machine.hostAddress != hostFilter)
                return false;
        }
    }
    return true;
}

std::shared_ptr<Hypervisor> findHost(std::vector<std::shared_ptr<Hypervisor>>& hosts, const std::string& name)
{
    // The comparison is exact, unlike that of the host filter: "HV01" and "hv01" are two hosts
    // here.
    for (const auto& host : hosts)
        if (host && host->name == name)
            return host;
    return nullptr;
}

void readHosts(const XmlCommand& list, std::vector<std::shared_ptr<Hypervisor>>& hosts)
{
    for (const XmlCommand* entry = list.firstChild; entry; entry = entry->nextSibling) {
        if (entry->name != "HOST")
            continue;
        auto host = std::make_shared<Hypervisor>();
        for (const XmlCommand* item = entry->firstChild; item; item = item->nextSibling) {
            if (item->name == "HyperVHost")
                host->name = attribute(*item, "name");
            else if (item->name == "IP")
                host->ipAddress = attribute(*item, "ipaddress");
            else if (item->name == "VM")
                host->vmCount = static_cast<int32_t>(std::strtol(attribute(*item, "count").c_str(), nullptr, 10));
        }
        // The search covers the whole vector, including hosts the caller had in it before, so
        // reading a second report into it adds no second entry for a name.
        if (!findHost(hosts, host->name))
            hosts.push_back(host);
    }
}

void readMachines(const XmlCommand& list, const std::string& hostFilter,
                  std::vector<std::shared_ptr<Hypervisor>>& hosts)
{
    for (const XmlCommand* entry = list.firstChild; entry; entry = entry->nextSibling) {
        if (entry->name != "VM")
            continue;
        VirtualMachine machine;
        if (!readMachine(*entry, hostFilter, machine))
            continue;
        // Works best when the host list stands before the machines in the report: a host created
        // here stays, and a later HOST entry of the same name is then dropped together with its
        // count.
        std::shared_ptr<Hypervisor> host = findHost(hosts, machine.hostName);
        if (!host) {
            host = std::make_shared<Hypervisor>();
            host->name = machine.hostName;
            host->ipAddress = machine.hostAddress;
            hosts.push_back(host);
        }
        // The machine is moved from here, so its host name and address have to be used before this
        // line.
        host->virtualMachines.push_back(std::make_shared<VirtualMachine>(std::move(machine)));
    }
}

} // namespace

int readScvmmReport(const std::string& report, const std::string& hostFilter,
                    std::vector<std::shared_ptr<Hypervisor>>& hosts)
{
    if (report.empty())
        return 0;
    // The root owns the whole element tree; the child pointers used below are valid until this
    // function returns.
    std::unique_ptr<XmlCommand> root(XmlCommand::create(report));
    if (!root || root->name.empty()) {
        LOG_WARN("getHypervisorsFromSCVMM: the report does not parse\n");
        return 0;
    }
    // Elements are handled in the order of the report, so hosts and machines read before an ERROR
    // element stay in the vector although the call returns a failure.
    for (const XmlCommand* child = root->firstChild; child; child = child->nextSibling) {
        if (child->name == "HyperVHosts")
            readHosts(*child, hosts);
        else if (child->name == "VMS")
            readMachines(*child, hostFilter, hosts);
        else if (child->name == "ERROR")
            return kScvmmServiceDown;
    }
    return 0;
}

// Returns 0 once the script has ended by itself, whatever its exit code; a caller that cares
// passes exitCode. logName goes in as a bare file name and comes back as the full path, from the
// point where the paths are built, even if the run fails later. reportPath is filled only when 0
// is returned.
int HypervManagementService::RunScript(const std::string& scriptName, std::string& reportPath, std::string& logName,
                                       const std::wstring& userName, const std::wstring& password,
                                       const std::string& id, const std::string& requester, const std::string& prefix,
                                       int* exitCode)
{
    reportPath.clear();
    auto failed = [&](int code) {
        LOG_INFO("HypervManagementService::RunScript %s: failed to script \n", scriptName);
        return code;
    };
    std::string dnsName;
    if (!platform::computerNameDnsFullyQualified(dnsName)) {
        LOG_WARN("HypervManagementService::RunScript: Could not retrieve HostName. Error %s\n",
                 SystemError(static_cast<int32_t>(platform::getLastError())));
        return failed(kScriptNoHostName);
    }
    // Without a prefix the thread's number is used: the second thread writes Thread_2_VMInfo.xml,
    // and its log name starts with Thread_2_ too.
    const std::string filePrefix = prefix.empty() ? "Thread_" + std::to_string(threadNumber()) : prefix;
    const InstallationPaths* paths = InstallationPaths::instance();
    const std::string report = paths->tmpDataDir + "\\" + filePrefix + "_VMInfo.xml";
    const std::string log = paths->logDir + "\\" + filePrefix + "_" + logName;
    logName = log;

    const std::string version = scvmmSetupValue(L"ProductVersion");
    std::string shellPath = scvmmSetupValue(L"InstallPath");
    shellPath = shellPath.substr(0, shellPath.find_last_of("/\\"));
    // The first character of the version decides: "2.0" selects the first path, while "3.1", "4.0"
    // and an empty version select the module path.
    shellPath += !version.empty() && version[0] == '2'
                     ? "\\bin\\Microsoft.SystemCenter.VirtualMachineManager"
                     : "\\bin\\psModules\\virtualmachinemanager\\virtualmachinemanager";
    const std::string script = paths->installDir + "\\tal_scripts\\" + scriptName;

    // One list feeds both the argument vector and the logged line, so a parameter added here
    // appears in both. The password is not in it and therefore stays out of the log line.
    std::vector<std::pair<const char*, std::string>> values = {{"VMMCmdShellPath", shellPath},
                                                               {"VMMServerName", dnsName},
                                                               {"XMLFilename", report},
                                                               {"LogFile", log},
                                                               {"Ver", version.substr(0, 1)}};
    // ID and Reqfrom are left out when empty, so the script is called without the parameter
    // instead of with an empty value.
    if (!id.empty())
        values.emplace_back("ID", id);
    if (!requester.empty())
        values.emplace_back("Reqfrom", requester);

    // The script gets an argument vector: each value is one argument bound to its parameter
    // (addPowershellParameter), whatever quotes, backslashes, blanks or dashes it holds, so no value can end another
    // early or become a switch of its own. The prefix becomes part of two file names and must be one plain name.
    bool safe = oneLine(script) && plainName(filePrefix);
    // PowerShell hands everything after -File and the script's path to the script, so its own
    // switches have to stand before it.
    std::vector<std::string> arguments = {"powershell.exe", "-ExecutionPolicy", "Bypass", "-File", script};
    std::string commandLine = "powershell.exe -ExecutionPolicy Bypass -File " + quotedForLog(script);
    // The arguments are what the child process gets; commandLine is built alongside for the log
    // alone. Values are checked as they are added, and one refused value stops the run after the
    // loop.
    for (const auto& [name, value] : values) {
        safe = safe && oneLine(value);
        addPowershellParameter(arguments, name, value);
        commandLine += std::string(" -") + name + (value.empty() ? " " : ":") + quotedForLog(value);
    }
    if (!safe) {
        LOG_ERROR("HypervManagementService::RunScript: a value of %s holds a line break, or the prefix %s is not one "
                  "plain name; not run\n",
                  scriptName, filePrefix);
        return failed(kScriptStartFailed);
    }
    const std::string user = platform::toUtf8(userName);
    LOG_INFO("HypervManagementService::RunScript: %s \n", commandLine);
    // Comes after the checks, so a refused run leaves the files of the earlier one in place.
    if (!removeEarlierRunFile(report) || !removeEarlierRunFile(log))
        return failed(kScriptStartFailed);

    ChildProcessRunner runner(ChildArgumentVector{arguments}, user, platform::toUtf8(password));
    // A value that is not a decimal number is logged by the reader and read as the default of 15 minutes.
    const int32_t minutes = ConnectorConfig::instance()->getInt(kConfigVMMInfoTimeout);
    // The starting value stands for the case of no user name: the child is then not started, and
    // the switch reports a failed logon.
    int status = ChildProcessRunner::kNotAuthenticated;
    if (!user.empty())
        status = runner.run(minutes > 0 ? minutes * 60 : 15 * 60);
    switch (status) {
    // Reaching this case means the script ended by itself, not that it succeeded. This is the only
    // place where the report's path is handed out.
    case ChildProcessRunner::kExited:
        if (exitCode)
            *exitCode = runner.exitCode;
        reportPath = report;
        LOG_INFO("HypervManagementService::RunScript: %s script executed successfully \n", scriptName);
        return 0;
    case ChildProcessRunner::kNotAuthenticated:
        LOG_ERROR("Failed to log on as user %s: %s\n", user,
                  SystemError(static_cast<int32_t>(platform::getLastError())));
        return failed(kScriptLogonFailed);
    case ChildProcessRunner::kTimedOut: return failed(kScriptTimedOut);
    case ChildProcessRunner::kFailedToFork:
    case ChildProcessRunner::kFailedToExec:
    case ChildProcessRunner::kNotStarted: return failed(kScriptStartFailed);
    // Any other status is reported as a failed wait, so an unexpected one cannot pass for success.
    default: return failed(kScriptWaitFailed);
    }
}

int HypervManagementService::getHypervisorsFromSCVMM(const std::string& hostFilter, const std::wstring& userName,
                                                     const std::wstring& password, const std::string& id,
                                                     const std::string& requester, const std::string& prefix,
                                                     std::vector<std::shared_ptr<Hypervisor>>& hypervisors)
{
    std::string reportPath;
    std::string logPath = "VMMGetVirtualMachine.log";
    // Without an exitCode argument, a script that ends with an error still counts as run here, and
    // the report's content decides. On a non-zero code nothing is read and the vector is left as
    // it was.
    int code = RunScript("VMMGetVirtualMachine.ps1", reportPath, logPath, userName, password, id, requester, prefix);
    if (code != 0)
        return code;

    std::vector<std::string> lines;
    std::string report;
    readFileLines(reportPath, lines);
    // The lines are logged one by one and joined without a separator, giving the parser one
    // string.
    for (const std::string& line : lines) {
        LOG_INFO("VMMInfo.xml: %s", line);
        report += line;
    }
    removeScriptFile("getHypervisorsFromSCVMM", reportPath);
    // The log is read only for tracing; the result depends on the report alone.
    readFileLines(logPath, lines);
    for (const std::string& line : lines)
        LOG_TRACE("VMMGetVirtualMachine.log: %s", line);
    removeScriptFile("getHypervisorsFromSCVMM", logPath);

    // The files are already gone here: the parser works on the joined text.
    code = readScvmmReport(report, hostFilter, hypervisors);
    if (code == kScvmmServiceDown)
        LOG_WARN("getHypervisorsFromSCVMM: SCVMM service down, Please check %s", logPath);
    return code;
}

// Removes one machine from the manager by its uuid, with the user name and password kept in the
// machine record. A null machine gives kScriptStartFailed. Success needs both a run that ended by
// itself and an exit code of 0.
int HypervManagementService::removeVirtualMachineFromSCVMM(const std::shared_ptr<VirtualMachine>& machine)
{
    if (!machine)
        return kScriptStartFailed;
    std::string reportPath;
    std::string logPath = "VMMRemoveVirtualMachine.log";
    int exitCode = 0;
    // The empty requester leaves out Reqfrom, and the empty prefix makes RunScript name the files
    // by thread number.
    int code = RunScript("VMMRemoveVirtualMachine.ps1", reportPath, logPath, platform::fromUtf8(machine->userName),
                         platform::fromUtf8(machine->password), machine->uuid, std::string(), std::string(), &exitCode);
    std::vector<std::string> lines;
    // Unlike in the discovery, the log is read before the code is looked at, so what a failed or
    // timed-out script wrote still reaches this program's log.
    readFileLines(logPath, lines);
    for (const std::string& line : lines)
        LOG_INFO("VMMRemoveVirtualMachine.log: %s", line);
    removeScriptFile("removeVirtualMachineFromSCVMM", logPath);
    // A script that ran and failed did not remove the machine.
    if (code == 0 && exitCode != 0) {
        LOG_ERROR("HypervManagementService::removeVirtualMachineFromSCVMM: VMMRemoveVirtualMachine.ps1 for %s "
                  "exited with %d\n",
                  machine->uuid, exitCode);
        // The removal failure shares its code with a failed wait, so the two can be told apart
        // only by the log.
        return kScriptWaitFailed;
    }
    return code;
}
