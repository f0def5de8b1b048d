#pragma once
// The host's volumes of one volume set.
#include "hostagents/zurozira/model/mount_point_lists.h"

#include <memory>
#include <string>
#include <vector>

class LiveVolume;

class LiveVolumeGroup {
public:
    virtual ~LiveVolumeGroup() = default;

    virtual std::vector<std::shared_ptr<LiveVolume>> getVolumes() const = 0;
    // Appends a pair for each current mount point of each volume that takes part; a volume without one gets a
    // free mount point from the disk manager, or with skipUnmounted is left out. 0 or the disk manager's code.
    virtual int assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs) = 0;
    // Appends the mount point of each volume that is no journal volume, has a known file system and is mounted.
    virtual int getMountPoints(std::vector<std::string>& mountPoints) = 0;
};
