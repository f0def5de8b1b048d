#pragma once
// The volume set of a restore or of a mount of a backup image. Most operations go to the staging group when it
// takes part in the restore, else to the live group when that one does, else answer -1.
#include "hostagents/zurozira/model/mount_point_lists.h"
#include "hostagents/zurozira/model/volume_set.h"

#include <map>
#include <string>

// The mappings between backed-up and presented LUNs, as the restore request gives them.
using ObjectMappings = std::map<std::string, std::string>;

class RestoreVolumeSet : public VolumeSet {
public:
    // A group of the set holds a volume that takes part in the restore.
    virtual bool isAffectedForRestore() = 0;
    // Set for a restore onto the live volumes themselves, which goes by the engine's volume maps; false until set.
    virtual bool getUseVolumeMaps() const = 0;
    virtual bool getRescanReqd() = 0;
    virtual bool getAvoidRescan() = 0;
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
};
