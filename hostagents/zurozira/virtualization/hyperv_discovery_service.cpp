/*
 * Turns the hosts that the virtual-machine manager reports into entries of the application list.
 * Both discovery entry points log their options with the passwords hidden and end in
 * discoverFromSCVMM, which reads the filters and the account from the options, runs the query and
 * appends to the list that getApplications returns. The entry without an instance type passes an
 * empty one, which stops there before any query. Entries are added only after the query returned 0
 * with at least one host, so a failed discovery leaves the list as it was.
 */
#include "hostagents/zurozira/virtualization/hyperv_discovery_service.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/hypervisor.h"
#include "hostagents/zurozira/hyperv/scvmm_report.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

std::string hypervDiscoveryOptionsForLog(const char* options)
{
    if (!options || !*options)
        return "N/A";
    // Quoted values (a password may hold blanks) and option entries are hidden whole by the request masking.
    std::string text = maskSecretsKeepingLength(options);
    // A bare "password=value" is hidden up to the next blank.
    std::string lower = text;
    // The search runs on a lower-case copy of the same length, so an offset found in it is valid
    // in the text that keeps its case.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string key = "password=";
    for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
        const size_t begin = at + key.size();
        // Nothing follows the key, or a quote does, and quoted values were masked above.
        if (begin >= text.size() || text[begin] == '"' || text[begin] == '\'')
            continue;
        size_t end = text.find_first_of(" \t\r\n", begin);
        if (end == std::string::npos)
            end = text.size();
        // Stars replace the value one for one, so the offsets in the lower-case copy still fit for
        // the next search: "Password=abc x" becomes "Password=*** x".
        std::fill(text.begin() + begin, text.begin() + end, '*');
    }
    return text;
}

HypervDiscoveryService::HypervDiscoveryService(ServiceProvider* provider, SessionContext* session)
    : DiscoveryService(provider, session)
{}

HypervDiscoveryService::~HypervDiscoveryService() = default;

int HypervDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const char* options)
{
    LOG_INFO("HyperVDiscoveryService::doDiscovery_Impl: Begin processing: deepDiscovery %d options %s\n",
             deepDiscovery == 1 ? 1 : 0, hypervDiscoveryOptionsForLog(options));
    const int code = discoverFromSCVMM("", "", "", deepDiscovery, options ? options : "");
    LOG_INFO("HyperVDiscoveryService::doDiscovery_Impl: End processing\n");
    return code;
}

int HypervDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const std::string& instanceName,
                                             const std::string& instanceType, const std::string& instancePath,
                                             const char* options)
{
    LOG_INFO("HyperVDiscoveryService::doDiscovery_Impl: Begin processing: deepDiscovery %d instanceName %s "
             "instanceType %s options %s\n",
             deepDiscovery == 1 ? 1 : 0, instanceName, instanceType, hypervDiscoveryOptionsForLog(options));
    if (instanceType != "Hypervisor" && instanceType != "VM")
        return 0;
    const int code = discoverFromSCVMM(instanceType, instanceName, instancePath, deepDiscovery, options ? options : "");
    LOG_INFO("HyperVDiscoveryService::doDiscovery_Impl: End processing\n");
    return code;
}

// Name, path and depth are ignored: whatever the manager returns under the host filter is added,
// not just the instance that was asked for.
int HypervDiscoveryService::discoverFromSCVMM(const std::string& instanceType, const std::string&,
                                              const std::string&, int, const std::string& options)
{
    if (instanceType.empty())
        return 0;
    std::shared_ptr<HypervManagementService> service = HypervManagementService::create();
    std::string requestFrom;
    std::string hostFilter;
    std::string uniqueId;
    if (!options.empty()) {
        XmlCommand parsed;
        parsed.parse(options);
        requestFrom = parsed.getAttribute("requestfrom");
        hostFilter = parsed.getAttribute("hypervisor");
        uniqueId = parsed.getAttribute("uniqueid");
    }
    // Missing credentials go on as empty: the log-on then fails and says so.
    std::string userName;
    std::string password;
    OracleUtil::getCredentials(options, userName, password);
    // Only a request from the engine carries a protected password; decrypting one from elsewhere
    // would spoil a plain value. The comparison is exact, case included.
    if (requestFrom == "engine")
        password = decryptString(password);
    const std::string jobName = getSession() ? getSession()->getJobName() : std::string();
    std::vector<std::shared_ptr<Hypervisor>> hosts;
    const int code = service->getHypervisorsFromSCVMM(hostFilter, platform::fromUtf8(userName),
                                                      platform::fromUtf8(password), uniqueId, requestFrom, jobName,
                                                      hosts);
    if (code != 0)
        return code;
    // This code stands for an empty host list only. Hosts without machines still give 0 for "VM",
    // with nothing added.
    if (hosts.empty()) {
        LOG_WARN("getHypervisorsFromSCVMM:HyperV/VM are not found");
        return kHypervNotFound;
    }
    EntityList& found = getApplications();
    for (const auto& host : hosts) {
        if (!host)
            continue;
        if (instanceType == "Hypervisor") {
            // The application shares the host record instead of copying it. Two hosts with three
            // and two machines give two applications here and five for "VM".
            auto application = std::make_shared<Application>(host->name, host->name, "Hypervisor", "HyperV Server", "");
            application->setHypervisor(host);
            found.push_back(application);
            continue;
        }
        if (instanceType != "VM")
            continue;
        for (const auto& machine : host->virtualMachines) {
            if (!machine)
                continue;
            // Set before the record is copied below, so that the application's copy also knows its
            // host.
            machine->hostName = host->name;
            machine->hostAddress = host->ipAddress;
            auto application = std::make_shared<Application>(machine->name, machine->name,
                                                              VssWriterNames::kHyperVWriter, "VirtualMachine", "");
            // Each application gets its own copy, so later changes to the host's machine list do
            // not reach it.
            application->setVMDetails(std::make_shared<VirtualMachine>(*machine));
            found.push_back(application);
        }
    }
    return 0;
}
