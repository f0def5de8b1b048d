#pragma once
// What the backup and restore set fakes answer alike: the staging volumes a test adds, the live group's volumes
// and the SAN ports last given.
#include "hostagents/zurozira/model/live_volume_group.h"
#include "hostagents/zurozira/model/staging_volume.h"

#include <memory>
#include <string>
#include <vector>

template <typename Set>
class FakeVolumeSetParts : public Set {
public:
    void addStagingVolume(const std::shared_ptr<StagingVolume>& volume) override { stagingVolumes.push_back(volume); }
    std::shared_ptr<StagingVolume> findStagingVolume(const std::string& uuid) override
    {
        for (const std::shared_ptr<StagingVolume>& volume : stagingVolumes)
            if (volume->getUuid() == uuid)
                return volume;
        return nullptr;
    }
    std::shared_ptr<MountableVolume> getLiveVolume(const std::string& uuid, bool useSnapshot, bool& isSnapshot) override
    {
        return this->getLiveVolumeGroup()->getVolume(uuid, useSnapshot, isSnapshot);
    }
    void getLiveVolumeUuids(std::vector<std::string>& uuids) override
    {
        this->getLiveVolumeGroup()->getVolumeUuids(uuids);
    }
    // Appends syncerMaps, else the staging volumes' own maps, unless syncerMapsResult is set, which it answers with
    // nothing appended.
    int getSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& maps) override
    {
        if (syncerMapsResult != 0)
            return syncerMapsResult;
        if (!syncerMaps.empty()) {
            maps.insert(maps.end(), syncerMaps.begin(), syncerMaps.end());
            return 0;
        }
        for (const std::shared_ptr<StagingVolume>& volume : stagingVolumes)
            maps.push_back(volume->getSyncerVolumeMetadataMap());
        return 0;
    }
    void setMevSanPorts(const std::vector<SanPortDetails>& ports) override { mevSanPorts = ports; }
    void setHostSanPorts(const std::vector<SanPortDetails>& ports) override { hostSanPorts = ports; }

    std::vector<std::shared_ptr<StagingVolume>> stagingVolumes;
    std::vector<SanPortDetails> mevSanPorts;
    std::vector<SanPortDetails> hostSanPorts;
    std::vector<SyncerVolumeMetadataMap> syncerMaps;
    int syncerMapsResult = 0;
};
