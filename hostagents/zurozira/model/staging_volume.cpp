#include "hostagents/zurozira/model/staging_volume.h"

#include "hostagents/zurozira/disk/osdep_vds_manager.h"

SyncerVolumeMetadataMap StagingVolume::getSyncerVolumeMetadataMap()
{
    SyncerVolumeMetadataMap map;
    if (!uuid_.empty()) {
        VolumeDetails details;
        std::string metadata = getMetadata();
        getVdsManager()->getVolumeDetailsFromMetadata(metadata, details);
        map.setVolumeDetails(details);
    }
    map.setEntityXmls(protectableEntityXml_);
    return map;
}
