#include "hostagents/zurozira/syncers/hypervisor_smart_volume_syncer.h"

#include "hostagents/zurozira/model/volume_set.h"

HypervisorSmartVolumeSyncer::HypervisorSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet,
                                                         const SyncerVolumeMetadataMap& volumeMetadata,
                                                         const std::vector<std::string>& files, SessionContext* session,
                                                         const std::string& destinationFolder)
    : SmartVolumeSyncer(std::move(volumeSet), volumeMetadata, std::string(), std::string(), std::string(), session,
                        false, std::string(), {}, true),
      destinationFolder_(destinationFolder), files_(files)
{
    restore_ = true;
}

HypervisorSmartVolumeSyncer::~HypervisorSmartVolumeSyncer() = default;

std::string HypervisorSmartVolumeSyncer::getSource() { return getStagingMountPoint(); }
