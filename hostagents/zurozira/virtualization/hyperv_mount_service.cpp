#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/restore_volume_set_impl.h"

HypervMountService::HypervMountService(ServiceProvider* provider, SessionContext* session)
    : HypervisorMountService(provider, session)
{}

HypervMountService::~HypervMountService() = default;

void HypervMountService::takeMountRequest(const std::string& operation, const std::string& configFilePath,
                                          const VirtualMachinePtr& virtualMachine, const DiskMapList& diskMappings,
                                          const LunIdMap& lunIdMap, const VirtualDiskList& virtualDisks, bool deleteVm,
                                          bool powerOn)
{
    operation_ = operation;
    configFilePath_ = configFilePath;
    virtualMachine_ = virtualMachine;
    diskMappings_ = diskMappings;
    lunIdMap_ = lunIdMap;
    virtualDisks_ = virtualDisks;
    deleteVm_ = deleteVm;
    powerOn_ = powerOn;
    mountStep_ = 0;
}

int HypervMountService::mountVolumes(ExecutionResult&, const std::string& operation, const std::string& configFilePath,
                                     const VirtualMachinePtr& virtualMachine, const DiskMapList& diskMappings,
                                     const LunIdMap& lunIdMap, const VirtualDiskList& virtualDisks, bool deleteVm,
                                     bool powerOn, bool*)
{
    takeMountRequest(operation, configFilePath, virtualMachine, diskMappings, lunIdMap, virtualDisks, deleteVm,
                     powerOn);
    // Mounting the volumes alone would leave them mounted behind a request that then fails: nothing is done
    // until the machine's own steps are here too.
    return notAvailable("mountVolumes");
}

int HypervMountService::addRdmLuns(ExecutionResult&, const VirtualMachinePtr&, const LunList&)
{
    return notAvailable("addRdmLuns");
}

int HypervMountService::removeRdmLuns(ExecutionResult&, const VirtualMachinePtr&, const LunList&)
{
    return notAvailable("removeRdmLuns");
}

int HypervMountService::removeVM(ExecutionResult&, const VirtualMachinePtr&) { return notAvailable("removeVM"); }

std::shared_ptr<RestoreVolumeSet> HypervMountService::newVolumeSet()
{
    return std::make_shared<RestoreVolumeSetImpl>();
}

int HypervMountService::notAvailable(const char* operation)
{
    const std::string text = std::string("HypervMountService::") + operation + " - not available in this build";
    LOG_WARN("%s", text);
    setErrorMsg(text);
    return kNotAvailable;
}
