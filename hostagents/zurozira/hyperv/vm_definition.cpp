// Defining a new machine from a record: the definition itself, then its memory, processors and network adapters.
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/wmi_variants.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

namespace names = HyperVWmiNames;

namespace {

constexpr int32_t kReturnJobStarted = 4096;
constexpr int32_t kJobCompleted = 7;

using hyperv_values::nullValue;

} // namespace

bool HypervManagementService::createVirtualMachine(const std::shared_ptr<VirtualMachine>& machine)
{
    if (!connected || !machine)
        return false;
    auto serviceClass = requestor->getInstance(names::kVirtualSystemManagementService, 0);
    auto service = serviceClass ? getManagementService() : nullptr;
    if (!service) {
        LOG_WARN("Couldn't retrieve VirtualSystemManagementService instance\n");
        return false;
    }
    const char* method = useV2Namespace ? names::kDefineSystem : names::kDefineVirtualSystem;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
    auto settingsClass = requestor->getInstance(
        useV2Namespace ? names::kVirtualSystemSettingData : names::kVirtualSystemGlobalSettingData, 0);
    auto settings = settingsClass ? settingsClass->spawnInstance() : nullptr;
    bool filled = in && settings && settings->putString(names::kElementName, machine->name) == 0;
    if (filled && !machine->location.empty())
        filled = settings->putString(useV2Namespace ? names::kConfigurationDataRoot : names::kExternalDataRoot,
                                     machine->location) == 0;
    if (filled && useV2Namespace && machine->generation == 2)
        filled = settings->putString(names::kVirtualSystemSubType, names::kSubType2) == 0;
    if (filled)
        filled =
            in->putString(useV2Namespace ? names::kSystemSettings : "SystemSettingData", settings->toCimXml()) == 0;
    if (filled)
        for (const char* parameter : useV2Namespace ? std::vector<const char*>{names::kResourceSettings}
                                                    : std::vector<const char*>{"ResourceSettingData", "SourceSetting"})
            filled = filled && in->put(parameter, nullValue()) == 0;
    if (!filled) {
        LOG_WARN("Create virtual machine failed for vm %s\n", machine->name);
        return false;
    }
    std::shared_ptr<WmiInstance> out;
    const platform::HRESULT hr = requestor->execMethod(service->getRelPath(), method, in, out);
    if (!platform::succeeded(hr) || !out) {
        LOG_WARN("Could not execute method. Error code = 0x%x\n", static_cast<uint32_t>(hr));
        return false;
    }
    const int32_t returnValue = out->getReturnValue();
    if (returnValue != 0 && (returnValue != kReturnJobStarted || waitForJob(out) != kJobCompleted)) {
        LOG_WARN("Create virtual machine failed for vm %s\n", machine->name);
        return false;
    }
    auto defined = requestor->getInstance(
        out->getStringProperty(useV2Namespace ? names::kResultingSystem : names::kDefinedSystem), 0);
    if (!defined) {
        LOG_WARN("Create virtual machine failed for vm %s: the new machine cannot be found\n", machine->name);
        return false;
    }
    machine->name = defined->getStringProperty(names::kElementName);
    machine->uuid = defined->getStringProperty("Name");
    // Every step runs; a machine that lacks any of them is not the one asked for, but stays defined under the
    // record's name and uuid for the caller to remove.
    const bool memory = addResourceToVirtualMachine(machine, "Memory");
    const bool processors = addResourceToVirtualMachine(machine, "Processor");
    const bool adapters = addSyntheticNetworkInterface(machine);
    if (!memory || !processors || !adapters) {
        LOG_WARN("Create virtual machine %s(%s): its memory, processors or network adapters could not be set\n",
                 machine->name, machine->uuid);
        return false;
    }
    return true;
}

bool HypervManagementService::addResourceToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                                          const std::string& resource)
{
    const bool memory = resource == "Memory";
    if (!machine || (!memory && resource != "Processor"))
        return false;
    auto system = findComputerSystem(machine->name, machine->uuid);
    std::vector<std::shared_ptr<WmiInstance>> found;
    if (system)
        getResourceSettings(system, nullptr, memory ? names::kMemorySettingData : names::kProcessorSettingData, "All",
                            found);
    if (found.empty()) {
        LOG_WARN("addResourceToVirtualMachine - Couldn't retrieve the %s settings of vm %s\n", resource, machine->name);
        return false;
    }
    auto settings = found.front();
    const uint64_t quantity = memory ? machine->memorySize : machine->processorCount;
    const char* method = useV2Namespace ? "ModifyResourceSettings" : "ModifyVirtualSystemResources";
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
    auto service = getManagementService();
    if (!in || !service || settings->putUInt64Text(names::kVirtualQuantity, std::to_string(quantity)) != 0 ||
        !in->setProperty(useV2Namespace ? names::kResourceSettings : "ResourceSettingData", {settings->toCimXml()}) ||
        (!useV2Namespace && in->putString("ComputerSystem", system->getRelPath()) != 0))
        return false;
    std::shared_ptr<WmiInstance> out;
    if (!platform::succeeded(requestor->execMethod(service->getRelPath(), method, in, out)))
        return false;
    return methodSucceeded(out, method, machine->name);
}

bool HypervManagementService::addSyntheticNetworkInterface(const std::shared_ptr<VirtualMachine>& machine)
{
    auto system = machine ? findComputerSystem(machine->name, machine->uuid) : nullptr;
    if (!system) {
        LOG_WARN("addSyntheticNetworkInterface - Couldn't retrieve Virtual machine with name: %s, uuid: %s\n",
                 machine ? machine->name : std::string(), machine ? machine->uuid : std::string());
        return false;
    }
    auto service = getManagementService();
    if (!service) {
        LOG_WARN("addSyntheticNetworkInterface - Couldn't retrieve VirtualSystemManagementService\n");
        return false;
    }
    auto settings = getActiveSettingData(system);
    const char* method = useV2Namespace ? names::kAddResourceSettings : names::kAddVirtualSystemResources;
    bool all = true;
    for (const VmNetworkInterface& adapter : machine->netInterfaces) {
        const bool legacy = adapter.name.find("Emulated") != std::string::npos;
        auto portClass = requestor->getInstance(
            legacy ? names::kEmulatedEthernetPortSettingData : names::kSyntheticEthernetPortSettingData, 0);
        auto port = portClass ? portClass->spawnInstance() : nullptr;
        auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
        const std::string& switchName = adapter.altSwitchName.empty() ? adapter.switchName : adapter.altSwitchName;
        std::shared_ptr<WmiInstance> out;
        const bool added =
            settings && port && in &&
            port->putString(names::kElementName,
                            adapter.friendlyName.empty() ? "Network Adapter" : adapter.friendlyName) == 0 &&
            (adapter.macAddress.empty() || (port->putString(names::kAddress, adapter.macAddress) == 0 &&
                                            port->putBool(names::kStaticMacAddress, true) == 0)) &&
            in->putString(useV2Namespace ? names::kAffectedConfiguration : "TargetSystem",
                          useV2Namespace ? settings->getRelPath() : system->getRelPath()) == 0 &&
            in->setProperty(useV2Namespace ? names::kResourceSettings : "ResourceSettingData", {port->toCimXml()}) &&
            platform::succeeded(requestor->execMethod(service->getRelPath(), method, in, out)) &&
            methodSucceeded(out, method, machine->name);
        if (!added) {
            LOG_WARN("addSyntheticNetworkInterface - Couldn't add adapter %s to vm %s\n", adapter.friendlyName,
                     machine->name);
            all = false;
            continue;
        }
        if (switchName.empty())
            continue;
        // The new port, connected to the switch of that name through an allocation of it.
        const std::vector<std::string> ports =
            out->getStringArrayProperty(useV2Namespace ? names::kResultingResourceSettings : "NewResources");
        auto virtualSwitch = requestor->queryFirstInstance(
            std::string("select * from ") + (useV2Namespace ? "Msvm_VirtualEthernetSwitch" : "Msvm_VirtualSwitch") +
            " where ElementName = '" + wqlLiteral(switchName) + "'");
        auto allocationClass = requestor->getInstance(names::kEthernetPortAllocationSettingData, 0);
        auto allocation = allocationClass ? allocationClass->spawnInstance() : nullptr;
        auto connectIn = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
        std::shared_ptr<WmiInstance> connectOut;
        const bool connected =
            !ports.empty() && virtualSwitch && allocation && connectIn &&
            allocation->putString(names::kParent, ports.front()) == 0 &&
            allocation->setProperty(names::kHostResource, {virtualSwitch->getRelPath()}) &&
            connectIn->putString(useV2Namespace ? names::kAffectedConfiguration : "TargetSystem",
                                 useV2Namespace ? settings->getRelPath() : system->getRelPath()) == 0 &&
            connectIn->setProperty(useV2Namespace ? names::kResourceSettings : "ResourceSettingData",
                                   {allocation->toCimXml()}) &&
            platform::succeeded(requestor->execMethod(service->getRelPath(), method, connectIn, connectOut)) &&
            methodSucceeded(connectOut, method, machine->name);
        if (!connected) {
            LOG_WARN("addSyntheticNetworkInterface - Couldn't connect adapter %s of vm %s to switch %s\n",
                     adapter.friendlyName, machine->name, switchName);
            all = false;
        }
    }
    return all;
}
