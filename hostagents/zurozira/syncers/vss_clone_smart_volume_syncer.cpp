/*
 * Sets up a restore-direction copy between two paths given by the caller, with empty credentials
 * and no requested mount point. The work itself is left to the base class, which obtains the paths
 * and the file list through the overridden getters.
 */
#include "hostagents/zurozira/syncers/vss_clone_smart_volume_syncer.h"

#include "hostagents/zurozira/model/volume_set.h"

VssCloneSmartVolumeSyncer::VssCloneSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet,
                                                     const SyncerVolumeMetadataMap& volumeMetadata,
                                                     const std::string& sourcePath, const std::string& targetPath,
                                                     const std::string& jobOptions,
                                                     const std::vector<std::string>& fileList, SessionContext* session)
    : SmartVolumeSyncer(std::move(volumeSet), volumeMetadata, std::string(), std::string(), jobOptions, session, false,
                        std::string(), {}, true),
      sourcePath_(sourcePath), targetPath_(targetPath), fileList_(fileList)
{
    // restore_ belongs to the base class, so it can only be set in the body, after the base
    // constructor has run.
    restore_ = true;
}

VssCloneSmartVolumeSyncer::~VssCloneSmartVolumeSyncer() = default;
