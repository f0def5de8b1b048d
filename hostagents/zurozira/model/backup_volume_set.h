#pragma once
// The volume set of a backup. The staging operations answer -1 and do nothing when no staging volume of the set
// has a staging disk.
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "hostagents/zurozira/model/volume_set.h"

#include <vector>

class BackupVolumeSet : public VolumeSet {
public:
    // Scans every staging volume in order, stopping at the first failure; 0, -1 or that code.
    virtual int scanVolumes(bool& removeStale, bool& mapped) = 0;
    virtual int unmountVolumes(bool force) = 0;
    // Formats or converts every staging volume's file system in order, stopping at the first failure.
    virtual int prepareVolumes(bool fixUnaligned) = 0;
    virtual int exportVolumes() = 0;
    // Collects the staging volumes' configuration files from the disk manager; 0, or 5053.
    virtual int collectConfigFiles() = 0;
    virtual void getStagingVolumeDetails(std::vector<StagingVolumeDetails>& details) = 0;
    // Fills the set's logical-volume metadata; 0 or an error code.
    virtual int computeLogicalVolumeMetadata() = 0;
    // The extents of the volumes to copy, kept by the live group.
    virtual void setLunExtents(std::vector<LunExtent> extents) = 0;
    virtual std::vector<LunExtent> getLunExtents() const = 0;
};
