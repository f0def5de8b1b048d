// Defining a new machine from a record: the definition itself, then its memory, processors and network adapters.
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/resource_settings.h"
#include "hostagents/zurozira/hyperv/wmi_variants.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

namespace names = HyperVWmiNames;

namespace {

// Return value of a Hyper-V method that goes on as a background job. The outcome is not known yet
// and has to come from waitForJob.
constexpr int32_t kReturnJobStarted = 4096;
// The one job state that counts as success. Whatever else waitForJob returns is handled as a
// failure.
constexpr int32_t kJobCompleted = 7;

using hyperv_values::nullValue;

} // namespace

// Sends the definition as one settings text, reads the resulting machine back, and then sets
// memory, processors and adapters through separate calls on that machine. Returns false without a
// connection or a record. A false after the definition went through does not mean that no machine
// exists.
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
    // The two WMI namespaces name the methods, classes and parameters differently. Each choice in
    // this method hangs on the same flag, because a name from one namespace does not fit a call
    // made in the other.
    const char* method = useV2Namespace ? names::kDefineSystem : names::kDefineVirtualSystem;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
    auto settingsClass = requestor->getInstance(
        useV2Namespace ? names::kVirtualSystemSettingData : names::kVirtualSystemGlobalSettingData, 0);
    auto settings = settingsClass ? settingsClass->spawnInstance() : nullptr;
    // A put returns 0 on success. Once filled turns false the later steps are skipped, so the
    // single check before the call covers them all.
    bool filled = in && settings && settings->putString(names::kElementName, machine->name) == 0;
    // An empty location is not written, which leaves the property as the spawned instance has it.
    if (filled && !machine->location.empty())
        filled = settings->putString(useV2Namespace ? names::kConfigurationDataRoot : names::kExternalDataRoot,
                                     machine->location) == 0;
    // Other generations, and the older namespace, send no subtype.
    if (filled && useV2Namespace && machine->generation == 2)
        filled = settings->putString(names::kVirtualSystemSubType, names::kSubType2) == 0;
    // The settings travel as text inside the parameter. A property put on settings after this
    // point would not reach the call.
    if (filled)
        filled =
            in->putString(useV2Namespace ? names::kSystemSettings : "SystemSettingData", settings->toCimXml()) == 0;
    // The resource parameters are set to null explicitly, one in the newer namespace and two in
    // the older. The definition therefore carries no resources of its own, and the steps at the
    // end adjust what the new machine has.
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
    // 0 means done at once, and waitForJob is called for 4096 alone. For example, 4096 with job
    // state 7 passes, 4096 with state 10 fails, and 32768 fails without waiting.
    if (returnValue != 0 && (returnValue != kReturnJobStarted || waitForJob(out) != kJobCompleted)) {
        LOG_WARN("Create virtual machine failed for vm %s\n", machine->name);
        return false;
    }
    // The call hands back a path to the new machine, not the machine itself, so it is fetched
    // here.
    auto defined = requestor->getInstance(
        out->getStringProperty(useV2Namespace ? names::kResultingSystem : names::kDefinedSystem), 0);
    if (!defined) {
        LOG_WARN("Create virtual machine failed for vm %s: the new machine cannot be found\n", machine->name);
        return false;
    }
    // The record takes over the identity Hyper-V reports. This has to come before the steps below,
    // which receive nothing but the record to find the machine by.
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

// Adds nothing new despite its name: it takes the setting the machine already has, changes its
// values and sends it back. The resource must be exactly "Memory" or "Processor".
bool HypervManagementService::addResourceToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                                          const std::string& resource)
{
    std::shared_ptr<WmiInstance> service, system;
    if (!serviceAndMachine("addResourceToVirtualMachine", machine, service, system))
        return false;
    const char* method = useV2Namespace ? names::kModifyResourceSettings : names::kModifyVirtualSystemResources;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
    if (!in) {
        LOG_WARN("ModifyVirtualSystemResources() method is not supported.\n");
        return false;
    }
    const bool memory = resource == "Memory";
    if (!memory && resource != "Processor") {
        LOG_WARN("addResourceToVirtualMachine - resource type %s is neither Memory nor Processor\n", resource);
        return false;
    }
    // Runs for either resource, so creating a machine passes here twice. Secure boot is written
    // for generation 2 alone, but the settings are sent back for other generations too.
    if (useV2Namespace) {
        auto settings = getActiveSettingData(system);
        if (settings && machine->generation == 2)
            settings->putBool(names::kSecureBootEnabled, machine->secureBootEnabled);
        // Hyper-V keeps the machine's other settings as they are when this fails; the quantity below still counts.
        if (settings)
            modifyVirtualSystemSettingData(settings);
    }
    std::vector<std::shared_ptr<WmiInstance>> found;
    listVmComponentsByName(system, nullptr, memory ? names::kMemorySettingData : names::kProcessorSettingData, resource,
                           found);
    if (found.empty()) {
        LOG_WARN("addResourceToVirtualMachine - No resource from on VM of type %s\n", resource);
        return false;
    }
    // Just the first setting found is changed and sent; further ones stay untouched.
    auto settings = found.front();
    // Quantities are put as decimal text, the form in which WMI takes 64-bit integers: a
    // processorCount of 4 goes in as "4".
    const uint64_t quantity = memory ? machine->memorySize : machine->processorCount;
    // A value that cannot be put would leave Hyper-V's current one in place while the call reports success.
    bool filled = settings->putUInt64Text(names::kVirtualQuantity, std::to_string(quantity)) == 0;
    // With dynamic memory the quantity above is the startup amount, while reservation and limit
    // are its lower and upper bounds. Without it, the flag and the bounds go back just as they
    // were read.
    if (filled && memory && machine->dynamicMemoryEnabled)
        filled = settings->putUInt64Text(names::kReservation, std::to_string(machine->memoryReservation)) == 0 &&
                 settings->putUInt64Text(names::kLimit, std::to_string(machine->memoryLimit)) == 0 &&
                 settings->putTargetMemoryBuffer(std::to_string(machine->targetMemoryBuffer)) == 0 &&
                 settings->putBool(names::kDynamicMemoryEnabled, true) == 0;
    if (filled && !memory)
        filled = settings->putBool(names::kLimitProcessorFeatures, machine->limitProcessorFeatures) == 0;
    if (!filled)
        return false;
    platform::Variant resources;
    // The parameter is an array of settings texts, here with a single entry. It must be built
    // after the last put, since it captures the values as they are now.
    makeStringArrayVariant(settings->toCimXml(), resources);
    platform::HRESULT hr = in->put(useV2Namespace ? names::kResourceSettings : names::kResourceSettingData, resources);
    if (hr == 0 && !useV2Namespace)
        hr = in->putString(names::kComputerSystemParameter, system->getRelPath());
    if (hr != 0) {
        LOG_WARN("Invalid value to the parameter 'ResourceSettingsData'. Error code = 0x%x\n",
                 static_cast<uint32_t>(hr));
        return false;
    }
    std::shared_ptr<WmiInstance> out;
    hr = requestor->execMethod(service->getRelPath(), method, in, out);
    if (!platform::succeeded(hr)) {
        LOG_WARN("Could not execute method. Error code = 0x%x\n", static_cast<uint32_t>(hr));
        return false;
    }
    // A good HRESULT says no more than that the call got through. Whether the change was made has
    // to be read from the output.
    if (!methodSucceeded(out, method, machine->name)) {
        LOG_WARN("Create virtual machine failed for vm %s\n", machine->name);
        return false;
    }
    return true;
}

// Writes a machine's settings back to Hyper-V with virtual NUMA turned off. The caller's instance
// is changed by this as well. Null settings give false.
bool HypervManagementService::modifyVirtualSystemSettingData(const std::shared_ptr<WmiInstance>& settings)
{
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, names::kModifySystemSettings);
    auto service = getManagementService();
    // The order of the conditions matters: the NUMA flag must be put before toCimXml turns the
    // settings into text.
    if (!in || !service || !settings || settings->putBool(names::kVirtualNumaEnabled, false) != 0 ||
        in->putString(names::kSystemSettings, settings->toCimXml()) != 0)
        return false;
    std::shared_ptr<WmiInstance> out;
    if (!platform::succeeded(requestor->execMethod(service->getRelPath(), names::kModifySystemSettings, in, out)) ||
        !out)
        return false;
    const int32_t returnValue = out->getReturnValue();
    if (returnValue == 0)
        return true;
    // Holds the job's final state, or the return value itself if no job was started, so the log
    // shows whichever applies. A direct return value of 7 is still a failure, because 7 means
    // completed for a job only.
    const int32_t state = returnValue == kReturnJobStarted ? waitForJob(out) : returnValue;
    if (returnValue == kReturnJobStarted && state == kJobCompleted)
        return true;
    LOG_WARN("modifyVirtualSystemSettingData: Failed to set dynamic memory for vm, Error code = %d\n", state);
    return false;
}

// Adds one adapter per interface in the record and carries on after a failure, so one bad entry
// does not cost the machine its other adapters. The result is true only if all were added, which
// includes an empty list.
bool HypervManagementService::addSyntheticNetworkInterface(const std::shared_ptr<VirtualMachine>& machine)
{
    std::shared_ptr<WmiInstance> service, system;
    if (!serviceAndMachine("addSyntheticNetworkInterface", machine, service, system))
        return false;
    bool all = true;
    for (const VmNetworkInterface& networkInterface : machine->netInterfaces) {
        auto adapter = addNetworkAdapter(service, system, networkInterface);
        if (!adapter) {
            LOG_WARN("addSyntheticNetworkInterface - Couldn't add adapter %s to vm %s\n", networkInterface.friendlyName,
                     machine->name);
            all = false;
            continue;
        }
        // A switch the host lacks leaves the adapter unconnected, which the machine can live with.
        const std::string& switchName =
            networkInterface.altSwitchName.empty() ? networkInterface.switchName : networkInterface.altSwitchName;
        // The alternative switch name wins when it is set. With both names empty no connection is
        // tried, and the adapter still counts as added.
        if (!switchName.empty())
            addVirtualSwitch(service, system, adapter->getStringProperty(names::kPath), switchName);
    }
    return all;
}
