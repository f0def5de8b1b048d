#pragma once
// The volume set of a backup: the live volumes a backup copies and the staging volumes that receive the copy. The
// staging operations answer -1 and do nothing when no staging volume of the set has a staging disk.
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "hostagents/zurozira/model/volume_set.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BackupVolumeSet : public VolumeSet {
public:
    // Builds the live group from the protectable entities of every staging volume; the group's code.
    virtual int initializeLiveVolumeGroup() = 0;
    // Reloads the staging volumes from the "volumeSet" element of an earlier backup; the live groups in it are
    // ignored. 0 when a staging group was taken, -1 when none was, -22 for a document of another form.
    virtual int initialize(const std::string& text) = 0;
    // Scans every staging volume in order, stopping at the first failure; 0, -1 or that code.
    virtual int scanVolumes(bool& removeStale, bool& mapped) = 0;
    virtual int mountVolumes() = 0;
    // Records every staging volume's free space before it is unmounted; 0, -1 or the first failure.
    virtual int prepareUnmountMappedVolumes(bool unused) = 0;
    virtual int unmountVolumes(bool force) = 0;
    // Formats or converts every staging volume's file system in order, stopping at the first failure.
    virtual int prepareVolumes(bool fixUnaligned) = 0;
    virtual int exportVolumes() = 0;
    // The extents of the volumes to copy, kept by the live group.
    virtual void setLunExtents(std::vector<LunExtent> extents) = 0;
    virtual std::vector<LunExtent> getLunExtents() const = 0;
    // The live group's "liveVolumeGroup" element.
    virtual int getLiveGroupMetadata(std::string& metadata) = 0;
    // The snapshots of the live volumes (see BackupLiveVolumeGroup).
    virtual int deleteAllSnapshots() = 0;
    virtual int snapshotVolumes(int32_t value, bool withDevice) = 0;
    virtual int snapshotVolume(const std::string& uuid, int32_t value) = 0;
    virtual int postFreezeApplicaitonVolumes() = 0;
    virtual int deleteSnapshots() = 0;
    virtual int deleteSnapshot(const std::string& uuid) = 0;
    virtual bool hasSnapshot(const std::string& uuid) = 0;
    virtual std::vector<std::shared_ptr<StagingVolume>> getStagingVolumes() = 0;
    virtual void getStagingVolumeDetails(std::vector<StagingVolumeDetails>& details) = 0;
    virtual int setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& details) = 0;
    virtual std::vector<std::shared_ptr<AuxVolumeDetails>> getAdditionalEntities() = 0;
    // Fills the set's logical-volume metadata; 0 or an error code.
    virtual int computeLogicalVolumeMetadata() = 0;
    virtual int getLogicalVolumeMetadata(std::string& metadata) = 0;
    // The live volumes' configuration files, then the staging volumes' collected ones, into the caller's table.
    virtual int getVolumeConfigFiles(ConfigFileTable& files) = 0;
    // The "volumeSet" element of the volume-set document.
    virtual int getMetadata(std::string& metadata) = 0;
    // Collects the staging volumes' configuration files from the disk manager; 0, or 5053.
    virtual int collectConfigFiles() = 0;
    virtual void setSnapshotOption(int32_t value) = 0;
    virtual bool isNasStaging() const = 0;
    virtual void setNasStaging(bool value) = 0;
};
