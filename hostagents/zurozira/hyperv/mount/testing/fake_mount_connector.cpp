/*
 * Plays a hypervisor mount connector whose behaviour comes wholly from a MountScript. The
 * connector hands its script to each service it creates, so the test and those services work on
 * the same object. A service's entry operations either refuse with kEnqueueFailed or pass the call
 * on to the base class. The operations that would do the work turn their arguments into one line
 * of text, and answer() records that line, runs the hook and returns the scripted code. The two
 * state queries let a script flag override what the base class reports.
 */
#include "hostagents/zurozira/hyperv/mount/testing/fake_mount_connector.h"

#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

namespace hyperv_mount_testing {

namespace {

// The location keeps its place even when empty, so the tests can compare whole lines: name vm1 and
// uuid u1 without a location give "vm=vm1|u1|".
std::string describe(const HypervisorMountService::VirtualMachinePtr& machine)
{
    if (!machine)
        return "vm=none";
    std::string text = "vm=" + machine->name + "|" + machine->uuid + "|" + machine->location;
    // User name and password appear as a pair as soon as one of them is set. User dom\admin
    // without a password therefore leaves a closing bar: "vm=vm9|u9||dom\admin|".
    if (!machine->userName.empty() || !machine->password.empty())
        text += "|" + machine->userName + "|" + machine->password;
    return text;
}

std::string describe(const HypervisorMountService::LunList& luns)
{
    // Each LUN is closed by a comma, the last one too: two LUNs of type 0 give
    // "luns=abc:0,plain:0," and an empty list gives just "luns=".
    std::string text = "luns=";
    for (const StagingDiskDetails& lun : luns)
        text += lun.getStagingLun() + ":" + std::to_string(lun.getLunIdType()) + ",";
    return text;
}

} // namespace

FakeHypervisorMountService::FakeHypervisorMountService(ServiceProvider* provider, SessionContext* session,
                                                       std::shared_ptr<MountScript> script)
    : HypervisorMountService(provider, session), script_(std::move(script))
{
    // Set at construction, before any call, so the texts reach the closing reply even when the
    // script refuses the call and no work is done.
    setErrorMsg(script_->errorMessage);
    setWarningMsg(script_->warningMessage);
}

int FakeHypervisorMountService::hypervisorMountVolumes(const ACE_Future<ExecutionContext>& started,
                                                       const std::string& operation, const std::string& configFilePath,
                                                       const VirtualMachinePtr& virtualMachine,
                                                       const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                                                       const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn,
                                                       bool* vmDeleted)
{
    // The refusal comes before the base class is reached: nothing is queued, the future is left
    // untouched and no call is recorded.
    if (script_->refuseQueue)
        return kEnqueueFailed;
    return HypervisorMountService::hypervisorMountVolumes(started, operation, configFilePath, virtualMachine,
                                                          diskMappings, lunIdMap, virtualDisks, deleteVm, powerOn,
                                                          vmDeleted);
}

int FakeHypervisorMountService::hypervisorAddRdmLuns(const ACE_Future<ExecutionContext>& started,
                                                     const VirtualMachinePtr& virtualMachine, const LunList& luns)
{
    return script_->refuseQueue ? kEnqueueFailed
                                : HypervisorMountService::hypervisorAddRdmLuns(started, virtualMachine, luns);
}

int FakeHypervisorMountService::hypervisorRemoveRdmLuns(const ACE_Future<ExecutionContext>& started,
                                                        const VirtualMachinePtr& virtualMachine, const LunList& luns)
{
    return script_->refuseQueue ? kEnqueueFailed
                                : HypervisorMountService::hypervisorRemoveRdmLuns(started, virtualMachine, luns);
}

int FakeHypervisorMountService::hypervisorRemoveVm(const ACE_Future<ExecutionContext>& started,
                                                   const VirtualMachinePtr& virtualMachine)
{
    return script_->refuseQueue ? kEnqueueFailed : HypervisorMountService::hypervisorRemoveVm(started, virtualMachine);
}

int FakeHypervisorMountService::hypervisorGetVmDisks(const ACE_Future<ExecutionContext>& started,
                                                     const VirtualMachinePtr& virtualMachine)
{
    return script_->refuseQueue ? kEnqueueFailed
                                : HypervisorMountService::hypervisorGetVmDisks(started, virtualMachine);
}

int FakeHypervisorMountService::answer(const std::string& call)
{
    // Recorded before the hook runs, so a test can already see the call while the hook is holding
    // the service thread.
    script_->record.add(call);
    if (script_->duringCall)
        script_->duringCall();
    return script_->code;
}

int FakeHypervisorMountService::mountVolumes(ExecutionResult&, const std::string& operation,
                                             const std::string& configFilePath,
                                             const VirtualMachinePtr& virtualMachine, const DiskMapList& diskMappings,
                                             const LunIdMap& lunIdMap, const VirtualDiskList& virtualDisks,
                                             bool deleteVm, bool powerOn, bool* vmDeleted)
{
    std::string maps = "maps=";
    for (const DiskMapDetails& map : diskMappings)
        maps += map.getBackedUpId() + ">" + map.getMappedLunId() + ",";
    // The pairs are written as mapped id, then local id: m1 with local id l1 gives "local=m1>l1,".
    std::string local = "local=";
    for (const auto& [mapped, localId] : lunIdMap)
        local += mapped + ">" + localId + ",";
    std::string disks = "disks=";
    for (const std::shared_ptr<VirtualDisk>& disk : virtualDisks)
        disks += disk->name + ":" + disk->fileName + (disk->boot ? ":boot" : "") + ",";
    // The flag does not depend on the scripted code, so a script can report a deleted machine
    // together with a failure. A caller that passes null is simply not told.
    if (script_->setDeleted && vmDeleted != nullptr)
        *vmDeleted = true;
    return answer("mountVolumes " + operation + " fileset=" + configFilePath + " " + describe(virtualMachine) + " " +
                  maps + " " + local + " " + disks + " deletevm=" + (deleteVm ? "1" : "0") +
                  " poweron=" + (powerOn ? "1" : "0"));
}

int FakeHypervisorMountService::addRdmLuns(ExecutionResult&, const VirtualMachinePtr& virtualMachine,
                                           const LunList& luns)
{
    return answer("addRdmLuns " + describe(virtualMachine) + " " + describe(luns));
}

int FakeHypervisorMountService::removeRdmLuns(ExecutionResult&, const VirtualMachinePtr& virtualMachine,
                                              const LunList& luns)
{
    return answer("removeRdmLuns " + describe(virtualMachine) + " " + describe(luns));
}

int FakeHypervisorMountService::removeVM(ExecutionResult&, const VirtualMachinePtr& virtualMachine)
{
    return answer("removeVM " + describe(virtualMachine));
}

int FakeHypervisorMountService::getVmDisks(ExecutionResult&, const VirtualMachinePtr& virtualMachine)
{
    const int code = answer("getVmDisks " + describe(virtualMachine));
    // Only a successful call hands over the disks; after a failing code the service's list stays
    // as it was.
    if (code == 0)
        setVmDiskList(script_->disks);
    return code;
}

bool FakeHypervisorMountService::isRunning() const
{
    // While the flag is set the service reports that it is not running, whatever its thread does.
    // Once it is cleared, the base class decides again.
    return !script_->neverRuns && HypervisorMountService::isRunning();
}

bool FakeHypervisorMountService::isClosed() const
{
    // Holds back only the report of being closed, not the closing itself, so a wait for it has to
    // be given up until the flag is cleared.
    return !script_->holdOpen && HypervisorMountService::isClosed();
}

MountConnector::MountConnector(std::shared_ptr<MountScript> script)
    : ServiceProvider("MountConnector", "Test Hypervisor Mount Connector"), script_(std::move(script))
{}

bool MountConnector::supportsApplication(const std::string&) { return false; }

bool MountConnector::supportsServiceType(unsigned type) { return type == kServiceTypeHypervisorMount; }

// This and the next three fail without touching the out pointer, as the connector offers no such
// service.
int MountConnector::createDiscoveryService(DiscoveryService**, SessionContext*) { return -1; }

int MountConnector::createBackupService(BackupService**, SessionContext*) { return -1; }

int MountConnector::createRestoreService(RestoreService**, SessionContext*) { return -1; }

int MountConnector::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*) { return -1; }

int MountConnector::createHypervisorMountService(HypervisorMountService** service, SessionContext* session)
{
    // Without a place to put the service nothing is created, so no object is left without an
    // owner. Otherwise the caller takes over the new object.
    if (service == nullptr)
        return -1;
    *service = new FakeHypervisorMountService(this, session, script_);
    return 0;
}

} // namespace hyperv_mount_testing
