#pragma once
// A volume that can be mounted at, and unmounted from, a mount point on this host.
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/model/volume.h"

#include <string>
#include <vector>

class MountableVolume : public Volume {
public:
    // The volume's current "logicalVolume" metadata, read through the disk manager when not cached yet.
    virtual std::string fetchVolumeMetadata() = 0;
    virtual const FsProp& getFsProp() const = 0;
    // The volume's own mount point; empty when it has none.
    virtual std::string getMountPoint() const = 0;
    // Also adds a non-empty text to the current mount points.
    virtual void setMountPoint(const std::string& mountPoint) = 0;
    // Where the volume is mounted now.
    virtual std::vector<std::string>& getMountPoints() = 0;
    virtual void clearMountPoints() = 0;
    virtual std::vector<std::string>& getMountDirs() = 0;
    // 0, -22 for an empty mount point, or the disk manager's or the agent's code.
    virtual int mountVolume(const std::string& mountPoint, const std::string& options, bool unlock,
                            bool keepMountPoint) = 0;
    // 0, 5058, 5059 or the disk manager's code; with lock, the volume is locked once unmounted.
    virtual int unmountVolume(const std::string& mountPoint, bool lock, bool force) = 0;
};
