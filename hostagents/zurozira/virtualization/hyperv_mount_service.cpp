/*
 * Holds the request state that the mount steps and their undo work from: takeMountRequest must run
 * before them, since it stores the request and resets the progress fields.
 */
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/restore_volume_set_impl.h"
#include "hostagents/zurozira/session/session_context.h"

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
    vmCreated_ = false;
    vmDeleted_ = nullptr;
    clonedFiles_.clear();
    // mountMappedVolumes adds one before each set's mount, so the count must restart here: when
    // the second of three sets fails to mount, it reads 2.
    mountAttempts_ = 0;
}

std::string HypervMountService::jobName() const
{
    SessionContext* session = getSession();
    return session ? session->getJobName() : std::string();
}

// prepareMappedVolumes calls this once per metadata text and drops the set if its initialize
// fails, so an override must return a non-null set.
std::shared_ptr<RestoreVolumeSet> HypervMountService::newVolumeSet()
{
    return std::make_shared<RestoreVolumeSetImpl>();
}
