#pragma once
// The host's volumes of one volume set. On backup the group is built from the protected entities: their physical
// components give the LUN extents to copy and, one per volume, the live volumes; on restore its subclass reads
// them from the metadata. The group runs one volume operation over its volumes and hands out mount points for
// them. It takes no locks: one job thread uses it at a time.
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/model/mount_point_lists.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class LiveVolume;
class MountableVolume;
class PhysicalComponent;
class ProtectableEntity;

class LiveVolumeGroup {
public:
    LiveVolumeGroup() = default;
    virtual ~LiveVolumeGroup();
    LiveVolumeGroup(const LiveVolumeGroup&) = delete;
    LiveVolumeGroup& operator=(const LiveVolumeGroup&) = delete;

    // initExtents for each component in order; the first failure is returned. Makes no live volume.
    virtual int initializeFromComponents(const std::vector<std::shared_ptr<PhysicalComponent>>& components);
    // Takes the components of applications, logical components and physical components (others are logged and
    // skipped, as are failing ones), then makes the live volumes: initializeLiveVolume's result.
    virtual int initializeFromEntities(const std::vector<std::shared_ptr<ProtectableEntity>>& entities);
    // removeMappedLuns on every volume; the first failure stops the loop and is returned.
    virtual int removeMappedLuns(bool staleDevices, bool mappedLuns);
    // The first volume with that uuid, or its snapshot when asked for and it has one (isSnapshot then true);
    // empty when no volume has the uuid.
    virtual std::shared_ptr<MountableVolume> getVolume(const std::string& uuid, bool useSnapshot, bool& isSnapshot);
    // Appends a pair for each current mount point of each LUN-mapped volume that is no journal volume and has a
    // known file system; a volume without one gets a free mount point from the disk manager, or with
    // skipUnmounted is left out. 0, or 5054 when no mount point could be had.
    virtual int assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs);
    // Appends the mount point of each volume that is no journal volume, has a known file system and is mounted.
    virtual int getMountPoints(std::vector<std::string>& mountPoints);
    // Appends every non-empty volume uuid.
    virtual int getVolumeUuids(std::vector<std::string>& uuids);
    virtual void setMevSanPorts(const std::vector<SanPortDetails>& ports);
    virtual void setHostSanPorts(const std::vector<SanPortDetails>& ports);
    // The uuid of the journal volume that holds the volume's file-system journal; 0, or 5905 when none does.
    virtual int findJournalVolume(const std::shared_ptr<LiveVolume>& volume, std::string& journalUuid);
    // Adds the component's LUN extents (its own, else the disk manager's for its path) and records it under its
    // volume uuid, the first one per uuid. 0, -22 for a component that is not initialised, 5052 without extents.
    virtual int initExtents(const std::shared_ptr<PhysicalComponent>& component);
    // One live volume per recorded component, in uuid order. 0, or 5051 when a path's file-system properties
    // cannot be had (the volumes made before stay).
    virtual int initializeLiveVolume();

    virtual std::vector<std::shared_ptr<LiveVolume>> getVolumes() const { return volumes_; }
    const std::vector<LunExtent>& getLunExtents() const { return lunExtents_; }

protected:
    std::vector<LunExtent> lunExtents_;
    std::vector<std::shared_ptr<LiveVolume>> volumes_;
    std::map<std::string, std::shared_ptr<PhysicalComponent>> components_;
};
