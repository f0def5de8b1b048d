/*
 * Turns each service operation into one line of text in a shared CallRecord and returns the code
 * held in the service's answer field. The describe overloads and flag give lists, pointers and
 * booleans a fixed spelling, so that a test can compare whole lines. The operations do no real
 * work and leave the ExecutionResult alone; a few also fill an output, such as the stale-LUN list
 * or the vmDeleted flag. Changing a separator, a prefix or the order of values here changes the
 * text that tests compare against.
 */
#include "hostagents/zurozira/services/testing/recording_services.h"

namespace services_testing {

namespace {

// Spells the value out, since std::to_string would turn a bool into 1 or 0.
std::string flag(bool value) { return value ? "true" : "false"; }

// An empty list gives "[]". LUN 7 with type 0 and no local id, followed by LUN 8 with type 2 and
// local id 0:1, gives "[7,8{type=2,local=0:1}]".
std::string describe(const StorageMgmtService::LunList& luns)
{
    std::string text = "[";
    for (const LunDescriptor& lun : luns) {
        // The text starts as the single character "[", so a length above 1 means an entry has been
        // written and a comma is due.
        text += (text.size() > 1 ? "," : "") + lun.lunId;
        // A LUN found by its host-local address carries how, and the address.
        if (lun.lunIdType != 0 || !lun.lunLocalId.empty())
            text += "{type=" + std::to_string(lun.lunIdType) + ",local=" + lun.lunLocalId + "}";
    }
    return text + "]";
}

// Ports are told apart by name alone; other details of a port do not show in the record.
std::string describe(const StorageMgmtService::SanPortList& ports)
{
    std::string text = "[";
    for (const SanPortDetails& port : ports)
        text += (text.size() > 1 ? "," : "") + port.getPortName();
    return text + "]";
}

// LunList here is the hypervisor service's own type, with StagingDiskDetails as elements, so it
// needs an overload apart from the storage one. Staging LUNs 3 and 4 give "[3,4]".
std::string describe(const HypervisorMountService::LunList& luns)
{
    std::string text = "[";
    for (const StagingDiskDetails& lun : luns)
        text += (text.size() > 1 ? "," : "") + lun.getStagingLun();
    return text + "]";
}

// Tells whether a machine was passed, not which one, so two different machines leave the same
// text.
std::string describe(const HypervisorMountService::VirtualMachinePtr& machine) { return machine ? "vm" : "no vm"; }

} // namespace

// The lock keeps the list whole when services on several threads share one record; lines stand in
// the order in which their threads obtained the lock.
void CallRecord::add(const std::string& line)
{
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line);
}

// Returns a snapshot, so lines added later do not appear in it.
std::vector<std::string> CallRecord::lines() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

// The null test must come first, as building a std::string from a null pointer is undefined. The
// quotes keep a null apart from an empty text, which gives two quotes, and from a text that itself
// reads (null).
std::string describe(const char* text) { return text ? "\"" + std::string(text) + "\"" : "(null)"; }

int RecordingDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const std::string& instanceName,
                                                const std::string& instanceType, const std::string& instanceText,
                                                const char* options)
{
    // The leading word shows which of the two overloads was reached. Deep discovery 1 of db1 with
    // type t, text x and null options gives: instance 1 name=db1 type=t text=x options=(null).
    record_.add("instance " + std::to_string(deepDiscovery) + " name=" + instanceName + " type=" + instanceType +
                " text=" + instanceText + " options=" + describe(options));
    return answer;
}

int RecordingDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const char* options)
{
    // Starts with "general", so a call without an instance cannot be mistaken for one whose
    // instance fields are empty.
    record_.add("general " + std::to_string(deepDiscovery) + " options=" + describe(options));
    return answer;
}

int RecordingPreflightCheckService::preCheck_Impl(ExecutionResult&, int checkType, const char* options)
{
    record_.add("preCheck_Impl " + std::to_string(checkType) + " options=" + describe(options));
    return answer;
}

int RecordingStorageMgmtService::replaceLun_Impl(ExecutionResult&, const std::string& sourceLunUuid,
                                                 const std::string& targetLunId)
{
    // The source comes before the target, so a caller that swaps the two produces a different
    // line.
    record_.add("replaceLun_Impl " + sourceLunUuid + " " + targetLunId);
    return answer;
}

int RecordingStorageMgmtService::scanLuns_Impl(ExecutionResult&, const LunList& luns, const SanPortList& sanPorts)
{
    record_.add("scanLuns_Impl " + describe(luns) + " " + describe(sanPorts));
    return answer;
}

int RecordingStorageMgmtService::prepareVolumes_Impl(ExecutionResult&, const LunList& luns, bool mountVolumes,
                                                     bool renameDiskGroup, const std::string& diskGroupName)
{
    // The first flag is mountVolumes and the second renameDiskGroup. LUN 5, mounted without
    // renaming, with group dg1 gives "prepareVolumes_Impl [5] true false dg1".
    record_.add("prepareVolumes_Impl " + describe(luns) + " " + flag(mountVolumes) + " " + flag(renameDiskGroup) + " " +
                diskGroupName);
    return answer;
}

int RecordingStorageMgmtService::removeMappedLuns_Impl(ExecutionResult&, const LunList& luns,
                                                       const SanPortList& sanPorts, bool ignoreDependencies)
{
    // The arguments are laid out as in removeUnmappedLuns_Impl, so the operation name at the front
    // is what tells the two removals apart.
    record_.add("removeMappedLuns_Impl " + describe(luns) + " " + describe(sanPorts) + " " + flag(ignoreDependencies));
    return answer;
}

int RecordingStorageMgmtService::removeUnmappedLuns_Impl(ExecutionResult&, const LunList& luns,
                                                         const SanPortList& sanPorts, bool ignoreDependencies)
{
    record_.add("removeUnmappedLuns_Impl " + describe(luns) + " " + describe(sanPorts) + " " +
                flag(ignoreDependencies));
    return answer;
}

int RecordingStorageMgmtService::cleanupStaleDevices_Impl(ExecutionResult&, const LunList& vscsiLuns,
                                                          const SanPortList& sanPorts)
{
    record_.add("cleanupStaleDevices_Impl " + describe(vscsiLuns) + " " + describe(sanPorts));
    // Assigning the whole list drops what an earlier call left there. It happens whatever the
    // answer is, so a scripted failure can still come with found LUNs.
    getStaleLuns() = staleFound;
    return answer;
}

int RecordingStorageMgmtService::convert2Vm_Impl(ExecutionResult&, const std::string& mountMap,
                                                 const std::string& targetPlatform, const std::string& sourceType,
                                                 const std::string& applianceIp, const std::string& reposBaseUrl,
                                                 const std::string& opaqueOptions, const std::string& vmInfo)
{
    // The values are joined by single spaces without labels, so an empty one shows as two spaces
    // in a row and the position tells which it was.
    record_.add("convert2Vm_Impl " + mountMap + " " + targetPlatform + " " + sourceType + " " + applianceIp + " " +
                reposBaseUrl + " " + opaqueOptions + " " + vmInfo);
    return answer;
}

int RecordingStorageMgmtService::convert2VmCleanup_Impl(ExecutionResult&, const std::string& targetPlatform,
                                                        const std::string& sourceType, const std::string& vmInfo)
{
    // Takes three of the conversion's values, in the same relative order as convert2Vm_Impl
    // records them.
    record_.add("convert2VmCleanup_Impl " + targetPlatform + " " + sourceType + " " + vmInfo);
    return answer;
}

int RecordingHypervisorMountService::mountVolumes(ExecutionResult&, const std::string& operation,
                                                  const std::string& configFilePath,
                                                  const VirtualMachinePtr& virtualMachine,
                                                  const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                                                  const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn,
                                                  bool* vmDeleted)
{
    // Each pair ends with a semicolon, the last one too: disks a and b mapped to 1 and 2 give
    // "a->1;b->2;". With no mappings the text is empty and its surrounding spaces remain in the
    // line.
    std::string maps;
    for (const DiskMapDetails& map : diskMappings)
        maps += map.getBackedUpId() + "->" + map.getMappedLunId() + ";";
    std::string ids;
    for (const auto& [mapped, local] : lunIdMap)
        ids += mapped + "=" + local + ";";
    // Virtual disks are recorded by number alone, so a list of two gives "disks=2". The closing
    // flags are deleteVm, then powerOn.
    record_.add("mountVolumes " + operation + " " + configFilePath + " " + describe(virtualMachine) + " " + maps + " " +
                ids + " disks=" + std::to_string(virtualDisks.size()) + " " + flag(deleteVm) + " " + flag(powerOn));
    // The flag is set even when deleteVm is false or the answer is an error, so a test can see
    // that the pointer was passed through. A null pointer is accepted and skipped.
    if (vmDeleted)
        *vmDeleted = true;
    return answer;
}

int RecordingHypervisorMountService::addRdmLuns(ExecutionResult&, const VirtualMachinePtr& virtualMachine,
                                                const LunList& luns)
{
    record_.add("addRdmLuns " + describe(virtualMachine) + " " + describe(luns));
    return answer;
}

int RecordingHypervisorMountService::removeRdmLuns(ExecutionResult&, const VirtualMachinePtr& virtualMachine,
                                                   const LunList& luns)
{
    record_.add("removeRdmLuns " + describe(virtualMachine) + " " + describe(luns));
    return answer;
}

int RecordingHypervisorMountService::removeVM(ExecutionResult&, const VirtualMachinePtr& virtualMachine)
{
    record_.add("removeVM " + describe(virtualMachine));
    return answer;
}

int RecordingHypervisorMountService::getVmDisks(ExecutionResult&, const VirtualMachinePtr& virtualMachine)
{
    // Records the request alone; no disks are filled in for the caller.
    record_.add("getVmDisks " + describe(virtualMachine));
    return answer;
}

int RecordingTruncateAppLogsService::truncateAppLogs_Impl(ExecutionResult&)
{
    // There are no inputs to show, so the number of these lines is the number of runs.
    record_.add("truncateAppLogs_Impl");
    return answer;
}

int RecordingGatherAppLogsService::gatherAppLogs_Impl(ExecutionResult&)
{
    record_.add("gatherAppLogs_Impl");
    return answer;
}

} // namespace services_testing
