#pragma once
// What one job handles as a unit: a named pair of a live volume group (the host's volumes) and a staging volume
// group (the volumes on the appliance's staging disks). Held by shared pointer.
#include <memory>
#include <string>
#include <vector>

class LiveVolumeGroup;

class VolumeSet {
public:
    virtual ~VolumeSet() = default;

    virtual std::string getUuid() const = 0;
    virtual std::shared_ptr<LiveVolumeGroup> getLiveVolumeGroup() = 0;
    // The live group's mount points (see LiveVolumeGroup::getMountPoints).
    virtual void getLiveMountPoints(std::vector<std::string>& mountPoints) = 0;
    // The XML texts of the protectable entities recorded with the staging volumes.
    virtual void getProtectableEntityXml(std::vector<std::string>& texts) = 0;
};
