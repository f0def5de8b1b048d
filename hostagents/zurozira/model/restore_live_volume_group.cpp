/*
 * Rebuilds live volumes from backup metadata and takes them through a restore by looping over the
 * inherited volumes_ list and handing each step to the volume itself. initialize fills that list,
 * so it comes first. updateVolumesFromNasShare belongs before updateVolumeWithLunMaps, which picks
 * its path by nasShare_, and the map flags decide which volumes then take restore options.
 * Mounting, unmounting, export and import reorder the shared list by mount point length before
 * they start. When a volume reports a non-zero code the loop ends with that code, and apart from a
 * failed normal mount nothing is rolled back.
 */
#include "hostagents/zurozira/model/restore_live_volume_group.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/model_results.h"
#include "hostagents/zurozira/model/nas_share_volume_metadata.h"

#include <algorithm>

namespace {

using model_results::kInvalidArgument;
// Returned by mountVolumes when the disk manager hands out no free mount point; it replaces
// whatever code the manager gave.
constexpr int kNoMountPoint = 5054;
// The mode of the restore job's LUN maps under which a NAS group takes part in the restore.
constexpr int kNasLiveMode = 2;

// A volume the mount and most other operations take: no journal of another file system, and a known file system.
bool holdsFileSystem(LiveVolume& volume) { return !volume.getDetailsFlag() && !volume.hasUnknownFsType(); }

} // namespace

// Constructor and destructor are defined here because the header only forward-declares
// NasMountReq, and destroying the unique_ptr member needs the complete type.
RestoreLiveVolumeGroup::RestoreLiveVolumeGroup() = default;

RestoreLiveVolumeGroup::~RestoreLiveVolumeGroup() = default;

// Appends to volumes_ without clearing it, so a second call would add its volumes to those already
// there. rescanReqd_ is settled before the loop because each volume receives it while it is
// initialized.
int RestoreLiveVolumeGroup::initialize(const std::string& text)
{
    XmlCommand document;
    document.parse(text);
    if (text.empty() || document.name != VolumeSetNames::kLiveVolumeGroup) {
        LOG_WARN("LiveVolumeGroup::initialize  %s xml element not found in the metadata %s, returning EINVAL",
                 VolumeSetNames::kLiveVolumeGroup, text);
        return kInvalidArgument;
    }
    std::string rescan = document.getAttribute("rescanReqd");
    LOG_INFO("LiveVolumeGroup: rescanReqd %s", rescan);
    // A missing attribute leaves the default of true. Nothing in this class sets the flag back, so
    // once it is false it stays false.
    if (rescan == "false")
        rescanReqd_ = false;
    for (XmlCommand* child = document.firstChild; child; child = child->nextSibling) {
        // The firstChild test also protects the warning below, which dereferences
        // child->firstChild to log the volume's metadata.
        if (child->name != VolumeSetNames::kLiveVolume || !child->firstChild)
            continue;
        auto volume = std::make_shared<LiveVolume>(false);
        if (int code = volume->initialize(child->toDocument(), rescanReqd_); code != 0) {
            LOG_WARN("LiveVolumeGroup: Failed initializing live volume with metadata %s, err %d ",
                     child->firstChild->toDocument(), code);
            return code;
        }
        // mntSpec and spec are attributes of the "liveVolume" element itself. They are applied
        // after the volume's own initialize, and an absent or empty one leaves the volume's value
        // alone.
        if (std::string mntSpec = child->getAttribute(VolumeSetNames::kMntSpec); !mntSpec.empty())
            volume->setMntSpec(mntSpec);
        if (std::string spec = child->getAttribute(VolumeSetNames::kSpec); !spec.empty())
            volume->setSpec(spec);
        // Added only once fully set up, so a volume whose initialization failed never enters the
        // group.
        volumes_.push_back(volume);
    }
    return 0;
}

// Replaces the identity and metadata of each volume with values built from the request. Only the
// mount point differs from volume to volume. Setting nasShare_ is what later makes
// updateVolumeWithLunMaps ignore the disk maps.
int RestoreLiveVolumeGroup::updateVolumesFromNasShare(const NasMountReq& request)
{
    LOG_INFO("RestoreLiveVolumeGroup::updateVolumesFromNasShare");
    nasShare_ = true;
    nasMountReq_ = std::make_unique<NasMountReq>(request);
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        // A volume without metadata has no mount point to keep; it is pointed at the share all the same.
        XmlCommand current;
        current.parse(volume->fetchVolumeMetadata());
        // Must be read before setMetadata below replaces the text it comes from.
        std::string mountPoint = current.getAttribute("mountPoint");
        volume->setNasStaging(true);
        volume->setNasMountReq(&request);
        volume->setUuid(nasShareVolumeName(request));
        std::string metadata = nasShareVolumeMetadata(request, mountPoint);
        volume->setMetadata(metadata);
        volume->setOriginalMetadata(metadata);
    }
    return 0;
}

// The mode matters only to a NAS group; otherwise each volume looks for itself in the disk maps
// whatever the mode is. With a NAS share, mode 2 sets the map flags, while mode 1 returns 0 and
// leaves them as they were.
int RestoreLiveVolumeGroup::updateVolumeWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                                    const std::map<std::string, std::string>& localIds, int mode)
{
    if (nasShare_) {
        if (mode == kNasLiveMode)
            for (const std::shared_ptr<LiveVolume>& volume : volumes_)
                volume->setLunMapFlag(true);
        return 0;
    }
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        LOG_INFO("RestoreLiveVolumeGroup::updateVolumeWithLunMaps live volume %s", volume->getUuid());
        if (int code = volume->updateVolumeWithLunMaps(diskMaps, localIds); code != 0) {
            LOG_WARN("RestoreLiveVolumeGroup: Failed updating luns maps for live volume %s, err %d ", volume->getUuid(),
                     code);
            return code;
        }
    }
    return 0;
}

// Needs the LUN map flags, so it has to run after updateVolumeWithLunMaps; before that, unmapped
// volumes are passed over and the result is still 0.
int RestoreLiveVolumeGroup::updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                            const NameValueCollection& parameters, bool* mountFlag)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (!holdsFileSystem(*volume) || !volume->getLunMapFlag())
            continue;
        LOG_INFO("RestoreLiveVolumeGroup::updateVolumesWithRestoreOptions live volume %s ", volume->getUuid());
        // Only there to satisfy the call: what fetchRestoreOptions reports through it is dropped,
        // while mountFlag goes through to the caller.
        bool logVolume = false;
        if (int code = volume->fetchRestoreOptions(restoreOptions, parameters, mountFlag, &logVolume); code != 0) {
            LOG_WARN("RestoreLiveVolumeGroup: Failed updating restore options for live volume %s, err %d ",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// Unlike the restore options, volume maps are offered to unmapped volumes too; only the file
// system test leaves a volume out.
int RestoreLiveVolumeGroup::updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps,
                                                        bool useSourceMountPoint)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (!holdsFileSystem(*volume))
            continue;
        LOG_INFO("RestoreLiveVolumeGroup::updateVolumesWithVolumeMaps live volume %s ", volume->getUuid());
        if (int code = volume->updateVolumeWithVolumeMaps(volumeMaps, useSourceMountPoint); code != 0) {
            LOG_WARN("RestoreLiveVolumeGroup: Failed updating volumemap for live volume %s, err %d ", volume->getUuid(),
                     code);
            return code;
        }
    }
    return 0;
}

// Appends to the caller's list without clearing it, and does not look at the map flag, so unmapped
// volumes are included.
int RestoreLiveVolumeGroup::getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_)
        if (holdsFileSystem(*volume))
            maps.push_back(volume->getRestoreVolumeMetadataMap());
    return 0;
}

bool RestoreLiveVolumeGroup::isAffectedForRestore()
{
    // Without this test an empty group would fall through the loop and count as fully mapped.
    if (volumes_.empty())
        return false;
    // One unmapped volume settles the answer: with flags true, false, true the loop returns false
    // at the second volume and never looks at the third.
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (!volume->getLunMapFlag()) {
            LOG_INFO("RestoreLiveVolumeGroup: live volume %s is not affected for restore ", volume->getUuid());
            return false;
        }
        LOG_INFO("RestoreLiveVolumeGroup: live volume %s is affected for restore ", volume->getUuid());
    }
    return true;
}

int RestoreLiveVolumeGroup::scanVolumes(const std::map<std::string, std::string>& options, bool scan)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        // Without the scan flag the filter is off, so journals and volumes of unknown file system
        // reach scanVolume as well.
        if (scan && !holdsFileSystem(*volume))
            continue;
        if (int code = volume->scanVolume(options, avoidRescan_, scan); code != 0) {
            LOG_WARN("RestoreLiveVolumeGroup: failed scanning volumes mapped for live volume %s, err %d",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// Calls removeVolume on each volume without testing the map flag or the file system. After a
// failure the volumes behind the failing one are not tried.
int RestoreLiveVolumeGroup::removeMappedVolumes()
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (int code = volume->removeVolume(); code != 0) {
            LOG_WARN("RestoreLiveVolumeGroup: failed removing volumes mapped for live volume %s, err %d",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// Length is enough to order nested paths, because a folder's path is always shorter than the paths
// inside it: "C:\data" has 7 characters and "C:\data\log" has 11. Equal lengths keep their present
// order. The new order stays in volumes_ for later loops, and a volume without a mount point
// counts as length 0.
void RestoreLiveVolumeGroup::sortByMountPointLength(bool longestFirst)
{
    std::stable_sort(volumes_.begin(), volumes_.end(),
                     [longestFirst](const std::shared_ptr<LiveVolume>& a, const std::shared_ptr<LiveVolume>& b) {
                         size_t first = a->getMountPoint().size();
                         size_t second = b->getMountPoint().size();
                         return longestFirst ? first > second : first < second;
                     });
}

// Unlock mode relies on an earlier unmountVolumes with lock, which leaves the mount points
// recorded in the volumes. Normal mode overwrites them with newly assigned ones.
int RestoreLiveVolumeGroup::mountVolumes(bool unlock)
{
    OsdepVdsManager* manager = getVdsManager();
    sortByMountPointLength(false);
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (!holdsFileSystem(*volume))
            continue;
        if (unlock) {
            std::string options = volume->hasDetailsText1() ? "RETAINLOG" : "";
            if (int code = volume->mountVolume(volume->getMountPoint(), options, true, false); code != 0) {
                LOG_WARN("RestoreLiveVolumeGroup: failed re-mounting live volume %s, err %d", volume->getUuid(), code);
                return code;
            }
            continue;
        }
        std::string options;
        // From here each step runs only while code is still 0, so a failed journal lookup reserves
        // no mount point and all failures meet in the one cleanup below.
        int code = volume->hasDetailsText1() ? findJournalVolume(volume, options) : 0;
        std::string mountPoint;
        if (code == 0 && manager->getNextFreeMountPoint(getCurrentJobName(), mountPoint) != 0)
            code = kNoMountPoint;
        if (code == 0) {
            LOG_INFO("RestoreLiveVolumeGroup: Mounting live volume %s at mountpoint %s ", volume->getUuid(),
                     mountPoint);
            // Recorded before the mount is tried, because the cleanup in unmountVolumes works from
            // the volume's recorded mount point and could not release this one otherwise.
            volume->setMountPoint(mountPoint);
            code = volume->mountVolume(mountPoint, options, false, false);
        }
        if (code != 0) {
            LOG_WARN("RestoreLiveVolumeGroup: failed mounting live volume %s, err %d, unmounting volumes...",
                     volume->getUuid(), code);
            // The result of the cleanup is ignored so that the caller gets the code of the mount
            // that failed.
            unmountVolumes(false, false);
            return code;
        }
    }
    return 0;
}

// The force flag reaches only the volume's own unmount, not the release of the mount point. On a
// failure the failing volume and those behind it keep their recorded mount points.
int RestoreLiveVolumeGroup::unmountVolumes(bool lock, bool force)
{
    OsdepVdsManager* manager = getVdsManager();
    sortByMountPointLength(true);
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (!holdsFileSystem(*volume) || volume->isUnmountExempt())
            continue;
        if (int code = volume->unmountVolume(volume->getMountPoint(), lock, force); code != 0) {
            LOG_WARN("RestoreLiveVolumeGroup: failed unmounting live volume %s, err %d", volume->getUuid(), code);
            return code;
        }
        if (lock)
            continue;
        LOG_INFO("RestoreLiveVolumeGroup: releasing mountpoint %s for live volume %s", volume->getMountPoint(),
                 volume->getUuid());
        // Never forced: a forced release removes the folder with whatever it holds, and a production volume's
        // mount point may hold data of its own. Unforced, only an empty folder goes.
        manager->releaseMountPoint(volume->getMountPoint(), false, "", "");
        // Cleared after the release, which still needs the value. From now on this volume sorts as
        // length 0.
        volume->setMountPoint("");
    }
    return 0;
}

// Only the details flag leaves a volume out here, so one with an unknown file system is exported
// although mountVolumes would skip it. After an unmount without lock the released mount points are
// all empty, and the stable sort keeps those volumes in the order they were unmounted.
int RestoreLiveVolumeGroup::exportVolumes()
{
    sortByMountPointLength(true);
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (volume->getDetailsFlag())
            continue;
        if (int code = volume->exportVolume(); code != 0) {
            LOG_WARN("%s: failed exporting live volume %s, err %d", "RestoreLiveVolumeGroup::exportVolumes",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// Uses the same filter and the same longest-first order as exportVolumes, not the reverse order,
// so the two calls cover the same volumes as long as their details flags do not change.
int RestoreLiveVolumeGroup::importVolumes()
{
    sortByMountPointLength(true);
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (volume->getDetailsFlag())
            continue;
        if (int code = volume->importVolume(); code != 0) {
            LOG_WARN("%s: failed importing live volume %s, err %d", "RestoreLiveVolumeGroup::importVolumes",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}
