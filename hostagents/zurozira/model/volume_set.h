#pragma once
// What one job handles as a unit: a named pair of a live volume group (the host's volumes) and a staging volume
// group (the volumes on the appliance's staging disks). The backup and restore sets make and own their two groups
// and answer the operations below from them. Held by shared pointer.
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"

#include <memory>
#include <string>
#include <vector>

class LiveVolumeGroup;
class ManagedEntity;
class MountableVolume;
class StagingVolume;

class VolumeSet {
public:
    VolumeSet() = default;
    virtual ~VolumeSet() = default;
    VolumeSet(const VolumeSet&) = delete;
    VolumeSet& operator=(const VolumeSet&) = delete;

    virtual void setUuid(const std::string& value) { uuid_ = value; }
    // Names the set after the entity (an application, say).
    virtual void setUuidFromEntity(const std::shared_ptr<ManagedEntity>& entity);
    virtual std::string getUuid() const { return uuid_; }
    virtual void addStagingVolume(const std::shared_ptr<StagingVolume>& volume) = 0;
    // The staging group's volume of that uuid; empty when none.
    virtual std::shared_ptr<StagingVolume> findStagingVolume(const std::string& uuid) = 0;
    // See LiveVolumeGroup::getVolume.
    virtual std::shared_ptr<MountableVolume> getLiveVolume(const std::string& uuid, bool useSnapshot,
                                                           bool& isSnapshot) = 0;
    virtual void getLiveVolumeUuids(std::vector<std::string>& uuids) = 0;
    // Appends the staging volumes' maps; 0, or the staging group's code when they cannot all be had.
    virtual int getSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& maps) = 0;
    // The XML texts of the protectable entities recorded with the staging volumes.
    virtual void getProtectableEntityXml(std::vector<std::string>& texts) = 0;
    // Nothing is mapped to a set of this kind: 0.
    virtual int removeMappedVolumes() { return 0; }
    // Both groups, the live one first.
    virtual void setMevSanPorts(const std::vector<SanPortDetails>& ports) = 0;
    virtual void setHostSanPorts(const std::vector<SanPortDetails>& ports) = 0;
    virtual std::shared_ptr<LiveVolumeGroup> getLiveVolumeGroup() = 0;
    // The live group's mount points (see LiveVolumeGroup::getMountPoints).
    virtual void getLiveMountPoints(std::vector<std::string>& mountPoints) = 0;

private:
    std::string uuid_;
};
