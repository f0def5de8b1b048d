// Recovery checkpoints of a running machine for a backup.
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/virtual_machine_snapshot.h"
#include "hostagents/zurozira/hyperv/wmi_variants.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

namespace names = HyperVWmiNames;

namespace {

// Creates a Hyper-V checkpoint of one machine and returns it as a settings path, a name and the
// machine's identity. createSnapshot fills a settings instance, embeds it as text in the
// in-parameters of the snapshot service's method, invokes that and then finds the checkpoint
// through the associators of the returned job. Only then is the name applied, by a second method
// call in renameSnapshot. Failures come back as null, and createSnapshot itself puts a code and
// text in the thread's ErrorRecord just when the method call fails.
constexpr const char* kCreateSnapshot = "CreateSnapshot";
constexpr int32_t kRecoveryCheckpoint = 32768;
constexpr int32_t kApplicationConsistent = 1, kCrashConsistent = 2;
constexpr int32_t kCopyBackup = 2;
// Log a running job's progress and a failure's texts.
constexpr uint32_t kMethodFlags = kWmiReportJobProgress | kWmiLogMethodFailure;

using hyperv_values::int32Value;

} // namespace

std::shared_ptr<VirtualMachineSnapshot>
HypervManagementService::createSnapshot(const std::shared_ptr<VirtualMachine>& machine, bool applicationConsistent,
                                        const std::string& name)
{
    const char* const self = "HypervManagementService::createSnapshot";
    // A reader of the thread's record after this call sees this call's failure or none.
    ErrorRecord::storeForThread(ErrorRecord{});
    // Read ahead of the null check because both warnings below print it. A null machine gives an
    // empty name here and is turned away after the two service checks.
    const std::string vmName = machine ? machine->name : std::string();
    if (!connected) {
        LOG_WARN("%s: Unable to create snapshot of %s because the WMI requestor is not connected", self, vmName);
        return nullptr;
    }
    if (!useV2Namespace) {
        LOG_WARN("%s: Unable to create snapshot of %s because the v2 namespace is not in use", self, vmName);
        return nullptr;
    }
    if (!machine)
        return nullptr;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemSnapshotService, kCreateSnapshot);
    if (!in)
        return nullptr;
    auto system = findComputerSystem(machine->name, machine->uuid);
    if (!system) {
        LOG_WARN("%s: Unable to find the virtual machine %s(%s)", self, machine->name, machine->uuid);
        return nullptr;
    }
    // The put calls return 0 on success, so a non-zero result ends the attempt before anything is
    // invoked.
    if (in->putString(names::kAffectedSystem, system->getRelPath()) != 0)
        return nullptr;
    auto settingsClass = requestor->getInstance(names::kVirtualSystemSnapshotSettingData, 0);
    auto settings = settingsClass ? settingsClass->spawnInstance() : nullptr;
    // The order of this chain matters: toWmiXml turns the settings into text at that moment, so a
    // property put after it would not reach Hyper-V. The consistency level goes in as 1 for an
    // application-consistent checkpoint and 2 for a crash-consistent one.
    if (!settings ||
        settings->put(names::kConsistencyLevel,
                      int32Value(applicationConsistent ? kApplicationConsistent : kCrashConsistent)) != 0 ||
        settings->putBool("IgnoreNonSnapshottableDisks", true) != 0 ||
        settings->put("GuestBackupType", int32Value(kCopyBackup)) != 0 ||
        in->putString("SnapshotSettings", settings->toWmiXml()) != 0 ||
        in->put("SnapshotType", int32Value(kRecoveryCheckpoint)) != 0)
        return nullptr;

    std::shared_ptr<WmiInstance> out;
    WmiMethodResult result =
        requestor->invokeMethod(names::kVirtualSystemSnapshotService, kCreateSnapshot, in, out, kMethodFlags);
    if (result.code != 0) {
        ErrorRecord failure;
        failure.code = result.code;
        failure.message = result.errorDescription;
        ErrorRecord::storeForThread(failure);
        return nullptr;
    }
    // The checkpoint is reached through the job: the out-parameters give the job's path, and the
    // settings data associated with it is the new checkpoint.
    const std::string jobPath = out ? out->getStringProperty(names::kJob) : std::string();
    auto found = requestor->associatorsOf(jobPath, names::kVirtualSystemSettingData);
    if (!found) {
        LOG_WARN("%s: Failed to query associators for %s: %s", self, jobPath, requestor->getLastErrorText());
        return nullptr;
    }
    std::shared_ptr<VirtualMachineSnapshot> snapshot;
    // Runs to the end of the enumeration, each result replacing the one before. With two
    // associated instances the second is returned; with none the pointer stays null and the
    // warning below applies.
    while (auto checkpoint = found->next(-1)) {
        snapshot = std::make_shared<VirtualMachineSnapshot>();
        snapshot->settingsPath = checkpoint->getRelPath();
        snapshot->elementName = checkpoint->getStringProperty(names::kElementName);
        snapshot->vmName = machine->name;
        snapshot->vmUuid = machine->uuid;
    }
    if (!snapshot) {
        LOG_WARN("%s: Unable to find the %s associated with %s", self, names::kVirtualSystemSettingData, jobPath);
        return nullptr;
    }
    // A rename that fails keeps Hyper-V's own name: the checkpoint itself is there.
    if (!name.empty()) {
        // The enumerated instance was local to the loop, so the checkpoint is loaded again by its
        // path. elementName changes only after a successful rename, so it keeps matching the name
        // on the host.
        auto checkpoint = requestor->getInstance(snapshot->settingsPath, 0);
        if (checkpoint && renameSnapshot(checkpoint, name))
            snapshot->elementName = name;
    }
    return snapshot;
}

// Sets the name on the caller's instance, then sends the whole instance as text to the management
// service; true only for result code 0. The instance passed in keeps the new name even when the
// call fails.
bool HypervManagementService::renameSnapshot(const std::shared_ptr<WmiInstance>& checkpoint, const std::string& name)
{
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, names::kModifySystemSettings);
    if (!in || !checkpoint || checkpoint->putString(names::kElementName, name) != 0 ||
        in->putString("SystemSettings", checkpoint->toWmiXml()) != 0)
        return false;
    std::shared_ptr<WmiInstance> out;
    return requestor
               ->invokeMethod(names::kVirtualSystemManagementService, names::kModifySystemSettings, in, out,
                              kMethodFlags)
               .code == 0;
}
