#pragma once
// The host's volumes of a backup volume set: what the backup snapshots (rolling every snapshot back when one
// fails), the "liveVolumeGroup" element of the volume-set document and the "logicalVolumes" document of the live
// volumes, and the volumes' configuration files.
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"
#include "hostagents/zurozira/model/live_volume_group.h"

#include <cstdint>
#include <string>
#include <vector>

class BackupLiveVolumeGroup : public LiveVolumeGroup {
public:
    using LiveVolumeGroup::getLunExtents;
    // Replaces the group's LUN extents by a copy.
    virtual void setLunExtents(const std::vector<LunExtent>& extents) { lunExtents_ = extents; }
    // 0 when there is at least one extent, -1 when none.
    virtual int getLunExtents(std::vector<LunExtent>& extents) const;
    // The "liveVolumeGroup" element, every volume's current metadata fetched on the way; 0.
    virtual int getMetadata(std::string& metadata);
    // Snapshots every volume in order. The first failure deletes the snapshots of all volumes, snapshotted or
    // not, and is returned.
    virtual int snapshotVolumes(int32_t value, bool withDevice);
    // The first volume of that uuid (byte for byte); -22 when none.
    virtual int snapshotVolume(const std::string& uuid, int32_t value);
    // Every volume is asked, also after a failure; the last failing volume's code, 0 when none failed.
    virtual int deleteSnapshots();
    // Checks every volume's snapshot; 5249 at the first that has no usable one.
    virtual int postFreezeApplicaitonVolumes();
    // -22 when no volume has the uuid.
    virtual int deleteSnapshot(const std::string& uuid);
    virtual bool hasSnapshot(const std::string& uuid);
    // The "logicalVolumes" document of the volumes' current metadata; 5055, output untouched, when a volume has
    // none.
    virtual int getLogicalVolumeMetadata(std::string& metadata);
    // Opens the volumes' configuration files into the table; 5053 at the first volume that fails.
    virtual int getConfigFiles(ConfigFileTable& files);
    virtual void setSnapshotOption(int32_t value) { snapshotOption_ = value; }

private:
    std::shared_ptr<LiveVolume> findLiveVolume(const std::string& uuid) const;

    // Handed unchanged to every snapshot; 0 until a builder sets it.
    int32_t snapshotOption_ = 0;
};
