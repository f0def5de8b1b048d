#include "hostagents/zurozira/model/volume.h"

#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"

Volume::Volume(const std::string& uuid) : uuid_(uuid) {}

int Volume::updateVolumeWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                    const std::map<std::string, std::string>& localIds)
{
    if (nasStaging_)
        return 0;
    return getVdsManager()->updateVolumeWithLunMaps(metadata_, diskMaps, localIds, lunMapFlag_);
}

int Volume::removeVolume()
{
    if (nasStaging_)
        return 0;
    return getVdsManager()->removeVolume(metadata_);
}

// The disk manager of this platform has no LUNs of its own to remove for a volume: the appliance unmaps them.
int Volume::removeMappedLuns(bool, bool) { return 0; }
