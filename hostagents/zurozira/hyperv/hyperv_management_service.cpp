/*
 * Connects to the local Hyper-V WMI provider and answers lookups on its machines through one
 * requestor owned by the service object. An operation usually finds the machine's computer system,
 * goes from there to its active settings, and from those to the component resources it filters.
 * Operations that change a machine start with serviceAndMachine, which checks the connection made
 * at construction. Every wait on an enumeration is taken from the job wait limit. Service objects
 * come from create, which asks a process-wide factory guarded by a mutex first.
 */
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <climits>
#include <mutex>

namespace names = HyperVWmiNames;

namespace {

constexpr const char* kV2Namespace = "root\\virtualization\\v2";
constexpr const char* kV1Namespace = "root\\virtualization";
// Long enough for turning off or saving a machine with much memory; a job still running then is reported failed.
constexpr int64_t kDefaultJobWaitLimitMs = 30LL * 60 * 1000;
// A guest that has not shut down within this time is turned off.
constexpr int64_t kDefaultShutdownWaitLimitMs = 5LL * 60 * 1000;

std::mutex factoryLock;

HypervManagementService::Factory& installedFactory()
{
    // The reference handed out is not guarded itself, so callers hold factoryLock for as long as
    // they use it.
    static HypervManagementService::Factory factory;
    return factory;
}

} // namespace

// The outcome of connecting is only kept in `connected`; the object exists either way, and
// serviceAndMachine refuses to go on without a connection. The requestor gets its job wait limit
// before it connects.
HypervManagementService::HypervManagementService()
    : jobWaitLimitMs_(kDefaultJobWaitLimitMs), shutdownWaitLimitMs_(kDefaultShutdownWaitLimitMs)
{
    useV2Namespace = isWindowsVersionAtLeast(2);
    requestor = std::make_unique<WmiRequestor>(useV2Namespace ? kV2Namespace : kV1Namespace, "", "");
    requestor->setJobWaitLimitMs(jobWaitLimitMs_);
    connected = requestor->connect();
}

// `connected` stays false here, so serviceAndMachine answers false. The requestor is still created
// because setJobWaitLimitMs and wmi() dereference it without a check.
HypervManagementService::HypervManagementService(WithoutConnection)
    : requestor(std::make_unique<WmiRequestor>(kV2Namespace, "", "")), useV2Namespace(true),
      jobWaitLimitMs_(kDefaultJobWaitLimitMs), shutdownWaitLimitMs_(kDefaultShutdownWaitLimitMs)
{
    requestor->setJobWaitLimitMs(jobWaitLimitMs_);
}

// One limit for every wait on Hyper-V, whether for the jobs this object polls itself or for those the requestor
// polls: no job or answer that never comes holds the caller's thread for ever.
void HypervManagementService::setJobWaitLimitMs(int64_t limitMs)
{
    jobWaitLimitMs_ = limitMs;
    requestor->setJobWaitLimitMs(limitMs);
}

int32_t HypervManagementService::lookupWaitMs() const
{
    // The limit is 64-bit but an enumeration takes 32 bits: the default 1,800,000 ms passes
    // unchanged, 3,000,000,000 becomes 2,147,483,647 and a negative limit becomes 0.
    return static_cast<int32_t>(std::clamp<int64_t>(jobWaitLimitMs_, 0, INT32_MAX));
}

// Defined here because the header only forward-declares WmiRequestor, and unique_ptr needs the
// complete type to delete it.
HypervManagementService::~HypervManagementService() = default;

std::shared_ptr<HypervManagementService> HypervManagementService::create()
{
    Factory factory;
    {
        // The factory is copied under the lock and called after its release, so a factory that
        // calls create or setFactory itself does not deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(factoryLock);
        factory = installedFactory();
    }
    std::unique_ptr<HypervManagementService> service = factory ? factory() : nullptr;
    // Reached with no factory installed and also when an installed one returns null; both end in
    // the WMI service.
    if (!service)
        service = std::make_unique<HypervManagementService>();
    return std::shared_ptr<HypervManagementService>(std::move(service));
}

void HypervManagementService::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(factoryLock);
    installedFactory() = std::move(factory);
}

// Names and uuids go into the statement as quoted literals, so no name can widen the selection to other machines.
std::shared_ptr<WmiInstance> HypervManagementService::findComputerSystem(const std::string& name,
                                                                         const std::string& uuid)
{
    // Cleared on each call, so the flag speaks of the latest lookup only; a call with neither name
    // nor uuid leaves it false, as no query was made.
    lookupFailed = false;
    if (name.empty() && uuid.empty())
        return nullptr;
    // In Msvm_ComputerSystem the Name property holds the machine's identifier and ElementName its
    // display name. A uuid decides alone when given: the name is then not compared.
    std::string query = uuid.empty()
                            ? "select * from Msvm_ComputerSystem where ElementName = '" + wqlLiteral(name) + "'"
                            : "select * from Msvm_ComputerSystem where Name = '" + wqlLiteral(uuid) + "'";
    auto found = requestor->queryFirstInstance(query);
    lookupFailed = !found && !platform::succeeded(requestor->getLastError());
    return found;
}

std::shared_ptr<WmiInstance> HypervManagementService::getManagementService()
{
    return requestor->getFirstInstance(names::kVirtualSystemManagementService);
}

std::shared_ptr<WmiInstance>
HypervManagementService::getActiveSettingData(const std::shared_ptr<WmiInstance>& computerSystem)
{
    // An empty machine is passed through as an empty result, so the answer of findComputerSystem
    // can be handed in unchecked.
    if (!computerSystem)
        return nullptr;
    auto settings = requestor->associatorsOf(computerSystem->getRelPath(), names::kSettingsDefineState, "", "",
                                             names::kVirtualSystemSettingData, "", "");
    return settings ? settings->next(lookupWaitMs()) : nullptr;
}

void HypervManagementService::getResourceSettings(const std::shared_ptr<WmiInstance>& computerSystem,
                                                  std::shared_ptr<WmiInstance> settings, const std::string& className,
                                                  const std::string& subType,
                                                  std::vector<std::shared_ptr<WmiInstance>>& out)
{
    listVmComponents(computerSystem, std::move(settings), className, names::kResourceSubType, subType, out);
}

void HypervManagementService::listVmComponentsByName(const std::shared_ptr<WmiInstance>& computerSystem,
                                                     std::shared_ptr<WmiInstance> settings,
                                                     const std::string& className, const std::string& elementName,
                                                     std::vector<std::shared_ptr<WmiInstance>>& out)
{
    listVmComponents(computerSystem, std::move(settings), className, names::kElementName, elementName, out);
}

void HypervManagementService::listVmComponents(const std::shared_ptr<WmiInstance>& computerSystem,
                                               std::shared_ptr<WmiInstance> settings, const std::string& className,
                                               const char* property, const std::string& value,
                                               std::vector<std::shared_ptr<WmiInstance>>& out)
{
    // The machine is used only here: a caller that brings its own settings, such as a
    // checkpoint's, may pass an empty computerSystem.
    if (!settings)
        settings = getActiveSettingData(computerSystem);
    if (!settings) {
        LOG_WARN("Couldn't retrieve VM Setting data\n");
        return;
    }
    auto resources = requestor->associatorsOf(settings->getRelPath(), names::kVirtualSystemSettingDataComponent, "", "",
                                              className, "", "");
    if (!resources)
        return;
    // The wildcard is tested against the value whichever property is compared, so a lookup by
    // element name with "all" lists every component too.
    const bool all = boost::iequals(value, "All");
    // The wait limit applies to each resource in turn, not to the whole enumeration. The first
    // empty answer ends the loop, and matches are appended to whatever `out` already held.
    while (auto resource = resources->next(lookupWaitMs()))
        if (all || boost::iequals(resource->getStringProperty(property), value))
            out.push_back(resource);
}

// The outputs are meaningful only on true: when the machine is not found, `service` has already
// been set while `system` is empty.
bool HypervManagementService::serviceAndMachine(const char* operation, const std::shared_ptr<VirtualMachine>& machine,
                                                std::shared_ptr<WmiInstance>& service,
                                                std::shared_ptr<WmiInstance>& system)
{
    if (!connected || !machine)
        return false;
    // The management service is fetched only once the first request for its class has been
    // answered; a failure of either step leaves `service` empty and ends in the same warning.
    service = requestor->getInstance(names::kVirtualSystemManagementService, 0) ? getManagementService() : nullptr;
    if (!service) {
        LOG_WARN("%s - Couldn't retrieve VirtualSystemManagementService\n", operation);
        return false;
    }
    system = findComputerSystem(machine->name, machine->uuid);
    if (!system) {
        LOG_WARN("%s - Couldn't retrieve Virtual machine with name: %s, uuid: %s\n", operation, machine->name,
                 machine->uuid);
        return false;
    }
    return true;
}

bool HypervManagementService::isReplicaVM(const std::string& name, const std::string& uuid)
{
    // False covers both a machine that is no replica and one that was not found; only the log line
    // tells them apart.
    auto computerSystem = findComputerSystem(name, uuid);
    if (!computerSystem) {
        LOG_INFO("isReplicaVM: VM %s not found\n", name);
        return false;
    }
    // 2: this host holds the recovery side of a replication.
    return computerSystem->getUInt16Property(names::kReplicationMode) == 2;
}

bool HypervManagementService::isAppConsistencySupported(const std::string& componentPath, const std::string& uuid)
{
    // Only the first backslash separates the prefix from the name: "type\web01" gives "web01",
    // "type\a\b" gives "a\b", and a path without one is taken whole as the name.
    const size_t slash = componentPath.find('\\');
    const std::string name = slash == std::string::npos ? componentPath : componentPath.substr(slash + 1);
    auto computerSystem = findComputerSystem(name, uuid);
    if (!computerSystem) {
        LOG_INFO("VM: %s(%s) not found\n", name, uuid);
        return false;
    }
    const uint16_t state = computerSystem->getUInt16Property(names::kEnabledState);
    // Every state other than 2 (running), for instance 3 (off), is answered with true whatever
    // prefix the component carries.
    if (state != 2) {
        LOG_INFO("Virtual machine %s is not running, state %d\n", name, state);
        return true;
    }
    // For a running machine the component's prefix alone decides. The comparison respects letter
    // case, unlike the matching in listVmComponents.
    return boost::starts_with(componentPath, names::kOnlinePrefix) ||
           boost::starts_with(componentPath, names::kChildPartitionSnapshotPrefix);
}

bool HypervManagementService::isAppConsistentBackupPossible(const std::string& componentName, const std::string&)
{
    // The empty uuid makes the lookup go by the display name within the component; the second
    // argument is not used.
    return isAppConsistencySupported(componentName, "");
}

std::vector<std::string> HypervManagementService::unassignedEntry5(std::shared_ptr<VirtualMachine> machine)
{
    // The pointer was passed by value, so this drops only the call's own reference and the
    // caller's record is untouched.
    machine.reset();
    return {};
}

std::shared_ptr<VirtualMachine> HypervManagementService::unassignedEntry11(std::shared_ptr<VirtualMachine> machine)
{
    // As in unassignedEntry5, only this call's reference goes; the result is empty for any
    // machine, so a caller must be ready for null.
    machine.reset();
    return nullptr;
}

std::vector<std::string> HypervManagementService::unassignedEntry12() { return {}; }

std::vector<std::string> HypervManagementService::unassignedEntry13(std::shared_ptr<VirtualMachine> machine)
{
    machine.reset();
    return {};
}

