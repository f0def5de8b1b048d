#pragma once
// The staging volumes of one volume set: the volumes on the appliance's LUNs (or NAS share) that hold the copy.
// The group runs one volume operation over its volumes in order, mounts the LUN-mapped ones at free mount points
// of the disk manager and gives those back when they are unmounted. It takes no locks: one job thread uses it at
// a time.
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/model/mount_point_lists.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class NasMountReq;
class ProtectableEntity;
class StagingVolume;

class StagingVolumeGroup {
public:
    StagingVolumeGroup();
    virtual ~StagingVolumeGroup();
    StagingVolumeGroup(const StagingVolumeGroup&) = delete;
    StagingVolumeGroup& operator=(const StagingVolumeGroup&) = delete;

    // Appends each volume's map; 0.
    virtual int getSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& maps);
    // Each volume's list of that name, volume after volume.
    virtual std::vector<std::string> getProtectableEntityXml();
    virtual std::vector<std::shared_ptr<ProtectableEntity>> getProtectableEntities();
    virtual std::vector<std::string> getRecoverableEntityXml();
    // The first volume whose uuid is exactly the text; empty when none.
    virtual std::shared_ptr<StagingVolume> findVolume(const std::string& uuid);
    virtual void addVolume(const std::shared_ptr<StagingVolume>& volume);
    virtual bool getAvoidRescan() const { return avoidRescan_; }
    virtual void setAvoidRescan(bool value) { avoidRescan_ = value; }
    // Scans every volume; the first failure stops the loop and is returned.
    virtual int scanVolumes(bool unused, bool& avoidRescan, bool scan);
    // Scans the LUN-mapped volumes with the options; all are tried and the last failure is returned.
    virtual int scanMappedVolumes(const std::map<std::string, std::string>& options, bool scan);
    // Each runs its operation on every volume and returns the last failure.
    virtual int removeMappedVolumes();
    virtual int removeMappedLuns(bool staleDevices, bool mappedLuns);
    // Mounts every LUN-mapped volume at a new mount point of the current job. A failure (5054 when no mount point
    // was had) unmounts the whole group again and is returned; the volumes after it are not mounted.
    virtual int mountVolumes();
    // Unmounts every LUN-mapped volume that has a mount point and gives its mount points back to the disk
    // manager; a volume that fails keeps them. All are tried and the last failure is returned.
    virtual int unmountVolumes(bool releaseForce, bool force);
    virtual int exportVolumes();
    virtual void setMevSanPorts(const std::vector<SanPortDetails>& ports);
    virtual void setHostSanPorts(const std::vector<SanPortDetails>& ports);
    // The "logicalVolumes" document of the group; this group writes nothing and answers 0.
    virtual int getLogicalVolumeMetadata(std::string& metadata);
    virtual bool isNasStaging() const { return nasStaging_; }
    virtual void setNasStaging(bool value) { nasStaging_ = value; }
    virtual void setVolumeMaps(const std::vector<std::string>& maps) { volumeMaps_ = maps; }
    virtual std::vector<std::string> getVolumeMaps() const { return volumeMaps_; }
    // Gives every LUN-mapped volume one more mount point of the current job and appends a pair for each of its
    // mount points. 0, or 5054 when no mount point could be had (the pairs added before stay).
    virtual int assignDefaultMountPoints(StagingMountPointList& pairs);

    std::vector<std::shared_ptr<StagingVolume>> getVolumes() const { return volumes_; }

protected:
    std::vector<std::shared_ptr<StagingVolume>> volumes_;
    bool avoidRescan_ = false;
    bool nasStaging_ = false;
    std::unique_ptr<NasMountReq> nasMountReq_;
    std::vector<std::string> volumeMaps_;

private:
    // Runs the operation on every volume (the LUN-mapped ones only, when asked), logs each failure after the
    // text and answers the last one, 0 when none failed.
    int eachAnsweringLastFailure(bool lunMappedOnly, const char* failure,
                                 const std::function<int(StagingVolume&)>& operation);
};
