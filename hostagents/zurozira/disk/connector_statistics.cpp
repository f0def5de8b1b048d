// Two diagnostic operations that only write log lines: the host's and the agent processes' resource use, and the
// attributes of the Fibre Channel adapters, both as WMI reports them.
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <strings.h>

namespace {

// Reads performance and adapter data through WMI and writes it to the log, changing nothing on the
// host. Both operations connect to a namespace, enumerate a class and log what the instances
// report. Missing data rarely counts as a failure: queryConnectorStats returns 0 in each case, and
// queryHbaAttributes returns -1 only if it cannot connect.
constexpr int32_t kFirstInstanceWaitMs = 10000;
// Applies to the first process only; the instances after it are awaited without limit.
constexpr int32_t kFirstProcessWaitMs = 30000;
constexpr int32_t kNoLimit = -1;
// The agent program's lower-case name: its processes' counter instances begin with it.
constexpr const char* kProgramName = "zurozira";

// Gives null if the enumeration could not be started. Of a class with several instances, only the
// one that arrives first is used.
std::shared_ptr<WmiInstance> firstInstance(WmiRequestor& requestor, const char* className)
{
    std::shared_ptr<WmiEnumerator> enumerator = requestor.enumerateInstances(className, 0);
    return enumerator ? enumerator->next(kFirstInstanceWaitMs) : nullptr;
}

} // namespace

int OsdepVdsManager::queryConnectorStats()
{
    WmiRequestor requestor("root\\cimv2", "", "");
    if (!requestor.connect()) {
        LOG_INFO("queryConnectorStats - Failed to connect to namespace root\\cimv2\n");
        return 0;
    }
    // These stay 0 when their class gives no instance, so the statistics line is written in any
    // case and a 0 in it can mean "not reported".
    uint64_t available = 0;
    uint64_t total = 0;
    uint64_t processor = 0;
    if (auto memory = firstInstance(requestor, "Win32_PerfFormattedData_PerfOS_Memory"))
        available = memory->getUInt64Property("AvailableBytes");
    else
        LOG_INFO("queryConnectorStats - Failed to find Win32_PerfFormattedData_PerfOS_Memory\n");
    if (auto computer = firstInstance(requestor, "Win32_ComputerSystem"))
        total = computer->getUInt64Property("TotalPhysicalMemory");
    else
        LOG_INFO("queryConnectorStats - Failed to find Win32_ComputerSystem\n");
    if (auto information = firstInstance(requestor, "Win32_PerfFormattedData_Counters_ProcessorInformation"))
        processor = information->getUInt64Property("PercentProcessorTime");
    LOG_INFO("System Statistics CPU=%Q%% RAM(Available/Total)=%Q/%Q\n", processor, available, total);

    std::shared_ptr<WmiEnumerator> processes =
        requestor.enumerateInstances("Win32_PerfFormattedData_PerfProc_Process", 0);
    if (!processes) {
        LOG_INFO("queryConnectorStats - Failed to find Win32_PerfFormattedData_PerfProc_Process\n");
        return 0;
    }
    const size_t prefixLength = std::char_traits<char>::length(kProgramName);
    // A null instance ends the loop, so only the first call is bounded, at 30 seconds.
    for (auto process = processes->next(kFirstProcessWaitMs); process; process = processes->next(kNoLimit)) {
        std::string name;
        try {
            name = process->getStringProperty("Name");
        } catch (const std::exception&) {
            continue; // a name without a text form is no agent's
        }
        // Compares the first 8 characters without regard to case. Windows numbers the counter
        // instances of processes with the same name, so "zurozira" and "Zurozira#1" both match,
        // while a name shorter than 8 characters is dropped before the comparison.
        if (name.size() < prefixLength || ::strncasecmp(name.c_str(), kProgramName, prefixLength) != 0)
            continue;
        LOG_INFO("Connector statistics PID=%u CPU=%Q%% PrivateBytes=%Q HandleCount=%u\n",
                 process->getUInt32Property("IDProcess"), process->getUInt64Property("PercentProcessorTime"),
                 process->getUInt64Property("PrivateBytes"), process->getUInt32Property("HandleCount"));
    }
    return 0;
}

// A host where the adapter class cannot be enumerated is no error: that is logged and gives 0.
int OsdepVdsManager::queryHbaAttributes()
{
    WmiRequestor requestor("root\\WMI", "", "");
    if (!requestor.connect()) {
        LOG_INFO("queryHbaAttributes - Failed to connect to namespace root\\WMI\n");
        return -1;
    }
    std::shared_ptr<WmiEnumerator> adapters = requestor.enumerateInstances("MSFC_FCAdapterHBAAttributes", 0);
    if (!adapters) {
        LOG_INFO("queryHbaAttributes - Failed to find MSFC_FCAdapterHBAAttributes\n");
        return 0;
    }
    for (auto adapter = adapters->next(kNoLimit); adapter; adapter = adapters->next(kNoLimit)) {
        // Reading a property as text can throw. An empty text takes its place, so one unreadable
        // attribute does not cost the adapter its log line or end the loop.
        auto text = [&](const char* property) {
            try {
                return adapter->getStringProperty(property);
            } catch (const std::exception&) {
                return std::string();
            }
        };
        LOG_INFO("queryHbaAttributes - Manufacturer=%s, Model=%s ModelDescription=%s, SerialNumber=%s, "
                 "FirmwareVersion=%s, DriverName=%s, DriverVersion=%s, NumberOfPorts=%d Active=%s\n",
                 text("Manufacturer"), text("Model"), text("ModelDescription"), text("SerialNumber"),
                 text("FirmwareVersion"), text("DriverName"), text("DriverVersion"),
                 static_cast<int32_t>(adapter->getUInt32Property("NumberOfPorts")),
                 adapter->getBoolProperty("Active") ? "True" : "False");
    }
    return 0;
}
