#pragma once
// The volume set of a restore or of a mount of a backup image. Most operations go to the staging group when it
// takes part in the restore, else to the live group when that one does, else answer -1.
#include "hostagents/zurozira/model/mount_point_lists.h"
#include "hostagents/zurozira/model/volume_set.h"

#include <map>
#include <string>
#include <vector>

class DiskMapDetails;
class NameValueCollection;
class RestoreVolumeMetadataMap;

// The mappings between backed-up and presented LUNs, as the restore request gives them.
using ObjectMappings = std::map<std::string, std::string>;

class RestoreVolumeSet : public VolumeSet {
public:
    // Reads the set from the text of its "volumeSet" element; 0, or non-zero when the text lacks what a set needs.
    virtual int initialize(const std::string& text) = 0;
    // Mounts the affected group's volumes at their mount points; 0 or the first failure.
    virtual int mountVolumes() = 0;
    // Unmounts the affected group's volumes and lets their mount points go; 0 or a failure.
    virtual int unmountVolumes(bool force) = 0;
    // A group of the set holds a volume that takes part in the restore.
    virtual bool isAffectedForRestore() = 0;
    // Set for a restore onto the live volumes themselves, which goes by the engine's volume maps; false until set.
    virtual bool getUseVolumeMaps() const = 0;
    virtual bool getRescanReqd() = 0;
    virtual bool getAvoidRescan() = 0;
    // Keeps the set's stale LUNs through the next rescan (both groups).
    virtual void setAvoidRescan(bool value) = 0;
    // Gives the volumes the LUNs the appliance mapped for them (disk maps and the mapped-to-local ids), in the
    // data movement mode; 0 or the first group's failure.
    virtual int updateVolumesWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                         const std::map<std::string, std::string>& localIds, int mode) = 0;
    // Applies the restore options and provisioning parameters to the volumes; the flags are read by the volumes.
    virtual int updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                const NameValueCollection& parameters, bool* mountFlag,
                                                bool* logVolume) = 0;
    // Gives the affected group's volumes their mount points from the volume maps ("vol" texts of the request);
    // useSourceMountPoint asks for the mount points they were backed up from.
    virtual int updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps, bool useSourceMountPoint) = 0;
    // The volume maps an unmount goes by, kept for the staging group.
    virtual void setStagingVolumeMaps(const std::vector<std::string>& volumeMaps) = 0;
    // The live group's pairs (see LiveVolumeGroup::assignMountPoints).
    virtual int assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs) = 0;
    // Appends the staging volumes' (mount point, volume) pairs.
    virtual int assignDefaultMountPoints(StagingMountPointList& pairs) = 0;
    virtual int scanLiveVolumes(ObjectMappings mappings) = 0;
    virtual int scanVolumes(ObjectMappings mappings, bool scan) = 0;
    virtual int exportLiveVolumes() = 0;
    virtual int importLiveVolumes() = 0;
    virtual int removeMappedLuns(bool first, bool second) = 0;
    virtual void fetchVolumeMaps() = 0;
    // Mount point of each volume as mounted now to the mount point it was backed up from.
    virtual std::map<std::string, std::string> fetchMount2BkpVolumeMappings() = 0;
    // Appends each volume of the restore as it was backed up and as it is mounted now: the staging group's when
    // it has mapped volumes, else the live group's; 0, or -1 when neither group can give them.
    virtual int getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps) = 0;
};
