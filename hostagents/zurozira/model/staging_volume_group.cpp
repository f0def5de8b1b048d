/*
 * Runs operations over a group's staging volumes in the order they were added, and manages the
 * mount points they occupy. Scans of mapped volumes, removals and exports share one loop that
 * carries on past failures, while scanVolumes and mounting stop at the first. Mounting and default
 * assignment take mount points from the disk manager under the current job's name; unmounting
 * gives them back. A volume's LUN map flag decides whether mounting, unmounting and the mapped
 * scan touch it at all.
 */
#include "hostagents/zurozira/model/staging_volume_group.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/staging_volume.h"

namespace {

// Answered when the disk manager has no mount point to give; it replaces the manager's own code.
constexpr int kStagingVolumeGroupNoMountPoint = 5054;

template <typename T>
void append(std::vector<T>& to, const std::vector<T>& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

StagingVolumeGroup::StagingVolumeGroup() = default;

StagingVolumeGroup::~StagingVolumeGroup()
{
    volumeMaps_.clear();
    volumes_.clear();
}

// Takes in every volume, mapped or not, and adds to what maps already holds; the answer is 0 even
// for an empty group.
int StagingVolumeGroup::getSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& maps)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_)
        maps.push_back(volume->getSyncerVolumeMetadataMap());
    return 0;
}

std::vector<std::string> StagingVolumeGroup::getProtectableEntityXml()
{
    std::vector<std::string> texts;
    for (const std::shared_ptr<StagingVolume>& volume : volumes_)
        append(texts, volume->getProtectableEntityXml());
    return texts;
}

std::vector<std::shared_ptr<ProtectableEntity>> StagingVolumeGroup::getProtectableEntities()
{
    std::vector<std::shared_ptr<ProtectableEntity>> entities;
    for (const std::shared_ptr<StagingVolume>& volume : volumes_)
        append(entities, volume->getProtectableEntities());
    return entities;
}

std::vector<std::string> StagingVolumeGroup::getRecoverableEntityXml()
{
    std::vector<std::string> texts;
    for (const std::shared_ptr<StagingVolume>& volume : volumes_)
        append(texts, volume->getRecoverableEntityXml());
    return texts;
}

// With duplicate uuids the volume added first is found; null when there is no match.
std::shared_ptr<StagingVolume> StagingVolumeGroup::findVolume(const std::string& uuid)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_)
        if (volume->getUuid() == uuid)
            return volume;
    return nullptr;
}

void StagingVolumeGroup::addVolume(const std::shared_ptr<StagingVolume>& volume)
{
    if (volume)
        volumes_.push_back(volume);
}

// Stops at the first failure and leaves the later volumes unscanned. It goes over unmapped volumes
// too and uses the caller's avoidRescan, where scanMappedVolumes uses the group's own flag.
int StagingVolumeGroup::scanVolumes(bool, bool& avoidRescan, bool scan)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (int code = volume->scanVolume(avoidRescan, scan); code != 0) {
            LOG_WARN("StagingVolumeGroup: Failed scanning mapped volumes for staging volume %s, err %d",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// One volume's failure does not keep the others from their turn. Only the last non-zero code
// survives: results of 0, 5, 0 and 7 answer 7, and the 5 is found only in the log. An empty group,
// or one where all volumes are skipped, answers 0.
int StagingVolumeGroup::eachAnsweringLastFailure(bool lunMappedOnly, const char* failure,
                                                 const std::function<int(StagingVolume&)>& operation)
{
    int result = 0;
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (lunMappedOnly && !volume->getLunMapFlag())
            continue;
        if (int code = operation(*volume); code != 0) {
            LOG_WARN("StagingVolumeGroup: %s %s, err %d", failure, volume->getUuid(), code);
            result = code;
        }
    }
    return result;
}

// The group's avoidRescan_ is passed to each scan in turn, so the volumes share one flag.
int StagingVolumeGroup::scanMappedVolumes(const std::map<std::string, std::string>& options, bool scan)
{
    return eachAnsweringLastFailure(
        true, "failed scanning volumes mapped for staging volume",
        [&](StagingVolume& volume) { return volume.scanVolume(options, avoidRescan_, scan); });
}

// Unmapped volumes are included here, unlike in the mapped scan, so removal reaches every volume
// of the group.
int StagingVolumeGroup::removeMappedVolumes()
{
    return eachAnsweringLastFailure(false, "Failed removing volumes mapped for staging volume",
                                    [](StagingVolume& volume) { return volume.removeVolume(); });
}

int StagingVolumeGroup::removeMappedLuns(bool staleDevices, bool mappedLuns)
{
    return eachAnsweringLastFailure(
        false, "Failed removing staging luns mapped to staging volume",
        [&](StagingVolume& volume) { return volume.removeMappedLuns(staleDevices, mappedLuns); });
}

int StagingVolumeGroup::exportVolumes()
{
    return eachAnsweringLastFailure(false, "Failed exporting volumes mapped for staging volume",
                                    [](StagingVolume& volume) { return volume.exportVolume(); });
}

// All or nothing for the mapped volumes: the first failure ends the loop and unmounts what was
// mounted before it. Unmapped volumes are skipped and do not count as failures.
int StagingVolumeGroup::mountVolumes()
{
    OsdepVdsManager* manager = getVdsManager();
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (!volume->getLunMapFlag())
            continue;
        std::string mountPoint;
        // Whatever non-zero code the manager gives, say 3, becomes 5054, and the volume's mount is
        // then not tried.
        int code =
            manager->getNextFreeMountPoint(getCurrentJobName(), mountPoint) != 0 ? kStagingVolumeGroupNoMountPoint : 0;
        if (code == 0) {
            LOG_INFO("StagingVolumeGroup: mounting staging volume %s at mountpoint %s", volume->getUuid(), mountPoint);
            // Has to come before the mount: unmountVolumes passes over a volume without a mount
            // point, so the clean-up after a failed mount would otherwise not release this one.
            volume->setMountPoint(mountPoint);
            code = volume->mountVolume(false);
        }
        if (code != 0) {
            LOG_WARN("StagingVolumeGroup: Failed mounting staging volume %s at mountpoint %s, err %d",
                     volume->getUuid(), code == kStagingVolumeGroupNoMountPoint ? std::string() : mountPoint, code);
            // Nothing of the group stays mounted after a failure, and the mount points taken go back.
            unmountVolumes(false, false);
            // The answer is the code of the failed mount; what the clean-up answered is not passed
            // on.
            return code;
        }
    }
    return 0;
}

// Carries on past a volume that fails and answers the last failure. The first parameter is not
// used.
int StagingVolumeGroup::unmountVolumes(bool, bool force)
{
    if (volumes_.empty())
        return 0;
    OsdepVdsManager* manager = getVdsManager();
    int result = 0;
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        // A volume with no mount point has nothing to unmount, which also makes a second call
        // harmless for volumes already released below.
        if (!volume->getLunMapFlag() || volume->getMountPoint().empty())
            continue;
        LOG_INFO("StagingVolumeGroup: unmounting staging volume %s force: %s", volume->getUuid(),
                 force ? "true" : "false");
        // On failure the volume keeps its mount point and nothing is released, so a later call
        // will try it again.
        if (int code = volume->unmountVolume(false, force); code != 0) {
            LOG_WARN("StagingVolumeGroup: failed unmounting staging volume %s err %d", volume->getUuid(), code);
            result = code;
            continue;
        }
        // A release never asks for force: forced, the disk manager would remove a folder outside its mount root
        // with everything in it. Unforced it removes only an empty folder, which is all an unmounted volume
        // leaves behind.
        std::vector<std::string>& mountPoints = volume->getMountPoints();
        // An empty list means the volume has just its single mount point, which is released along
        // with its first mount directory if there is one. Otherwise each listed mount point is
        // released, and the list is cleared only after the loop because the loop walks it by
        // reference.
        if (mountPoints.empty()) {
            LOG_INFO("StagingVolumeGroup: releasing mountpoint %s of unmounted staging volume %s",
                     volume->getMountPoint(), volume->getUuid());
            const std::vector<std::string>& mountDirs = volume->getMountDirs();
            manager->releaseMountPoint(volume->getMountPoint(), false, "",
                                       mountDirs.empty() ? std::string() : mountDirs.front());
        } else {
            for (const std::string& mountPoint : mountPoints)
                manager->releaseMountPoint(mountPoint, false, "", "");
            volume->clearMountPoints();
        }
        // Marks the volume as unmounted for the test at the top of the loop.
        volume->setMountPoint("");
    }
    return result;
}

void StagingVolumeGroup::setMevSanPorts(const std::vector<SanPortDetails>& ports)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_)
        volume->setMevSanPorts(ports);
}

void StagingVolumeGroup::setHostSanPorts(const std::vector<SanPortDetails>& ports)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_)
        volume->setHostSanPorts(ports);
}

int StagingVolumeGroup::getLogicalVolumeMetadata(std::string&) { return 0; }

// Reserves mount points without mounting anything. When the manager runs out, the pairs and mount
// points of earlier volumes stay as they are and 5054 is returned.
int StagingVolumeGroup::assignDefaultMountPoints(StagingMountPointList& pairs)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (!volume->getLunMapFlag())
            continue;
        std::string mountPoint;
        if (getVdsManager()->getNextFreeMountPoint(getCurrentJobName(), mountPoint) != 0) {
            LOG_WARN("Failed to get mountpoint for volume %s\n", volume->getUuid());
            return kStagingVolumeGroupNoMountPoint;
        }
        LOG_INFO("StagingVolumeGroup: assigned default mountpoint %s to staging volume %s", mountPoint,
                 volume->getUuid());
        volume->addMountPoint(mountPoint);
        // Pairs come from the volume's whole list, not just the new mount point: a volume that
        // already had one listed yields two pairs.
        for (const std::string& each : volume->getMountPoints())
            pairs.emplace_back(each, volume);
    }
    return 0;
}
