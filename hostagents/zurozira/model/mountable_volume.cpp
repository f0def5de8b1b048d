/*
 * Mounts, unmounts, locks and scans one volume through the disk manager. The cached metadata_
 * document drives most calls: fetching or scanning fills it, mount specifications rewrite it, and
 * mountVolume hands it over. mountPoint_ is the volume's own place, while mountPoints_ is the
 * working list that restore options, volume maps and scans change. A restore unmounts with lock
 * set and later mounts with unlock set; locked_ links the two calls and makes the destructor
 * finish the second if nobody did.
 */
#include "hostagents/zurozira/model/mountable_volume.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "rux/common/utils/string_split.h"

#include <algorithm>

namespace {

// The file-system type that logical-volume-manager volumes carry in their metadata until a mount specification
// names the real one.
const char kGenericLvmVolume[] = "Generic LVM Volume";

// Mount failures that tell the engine more than "mount failed" and so reach it unchanged: a volume or a mount
// point that another job holds among them.
bool isPassedOnMountFailure(int code)
{
    return code == 5202 || code == 5517 || code == 5569 || code == 5570 || code == 5578 ||
           code == JobMountRecord::kVolumeHeldByAnotherJob || code == JobMountRecord::kTargetHeldByAnotherJob;
}

void appendOnce(std::vector<std::string>& list, const std::string& text)
{
    if (std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(text);
}

// A mount specification is "device:file-system type:mount options". Its first field also names a folder below
// the mount point, so it must not climb out of it.
bool isUsableMountSpec(const std::vector<std::string>& fields)
{
    // applyMountSpec reads fields 1 and 2 without a check of its own, so it relies on this test.
    if (fields.size() < 3)
        return false;
    // Both slash kinds separate parts, and only a whole part equal to ".." is refused: "a/../b"
    // and "a\..\b" fail, while "a..b" passes.
    for (const std::string& component : tokenize(fields[0], '/', kTokenizePlain))
        for (const std::string& part : tokenize(component, '\\', kTokenizePlain))
            if (part == "..")
                return false;
    return true;
}

} // namespace

// restoreMountFlag_ stays false here, so mountVolume passes false as the last argument of mountDev
// until fetchRestoreOptions sets the flag.
MountableVolume::MountableVolume(bool creationFlag) : Volume(""), creationFlag_(creationFlag) {}

MountableVolume::MountableVolume(const std::string& uuid, const FsProp& fsProp)
    : Volume(uuid), fsProp_(fsProp), restoreMountFlag_(true), creationFlag_(true)
{}

MountableVolume::~MountableVolume()
{
    // The call names this class because derived parts are already gone when a base destructor
    // runs. Its result is dropped, since a destructor has no caller to report to.
    if (locked_)
        MountableVolume::mountVolume("", "", true, false);
}

void MountableVolume::setMountPoint(const std::string& mountPoint)
{
    // Earlier points stay in the list: setting "/a" and then "/b" leaves "/b" as the own point and
    // both in mountPoints_. An empty text clears only the own point.
    mountPoint_ = mountPoint;
    if (!mountPoint.empty())
        appendOnce(mountPoints_, mountPoint);
}

void MountableVolume::setNasMountReq(const NasMountReq* request)
{
    // The copy is made before the old request is deleted, so passing in the volume's own current
    // request works too. Null removes the request.
    nasMountReq_.reset(request ? new NasMountReq(*request) : nullptr);
}

std::string MountableVolume::fetchVolumeMetadata()
{
    // The disk manager is asked only while the text is empty and the volume has an identity. The
    // call's result is not looked at: a failure shows as empty metadata, and the next call asks
    // again.
    if (metadata_.empty() && !uuid_.empty()) {
        LOG_INFO("MountableVolume: fetching volume metadata for volume %s", uuid_);
        getVdsManager()->getFsMetadata(uuid_, fsProp_, mountPoint_, {}, metadata_);
    }
    LOG_INFO("MountableVolume: current volume metadata %s", metadata_);
    return metadata_;
}

int MountableVolume::prepareForMount(const std::string& mountPoint)
{
    // A given mount point is prepared alone; an empty one stands for the whole current list, which
    // may itself be empty.
    std::vector<std::string> list = mountPoint.empty() ? mountPoints_ : std::vector<std::string>{mountPoint};
    int result = getVdsManager()->prepareForMount(list, mountDirs_);
    if (result != 0)
        LOG_WARN("MountableVolume: failed to prepare volume %s for mount\n", uuid_);
    return result;
}

int MountableVolume::applyMountSpec(std::string& target, bool unlock, bool keepMountPoint)
{
    // "*" does not count as a specification here, so mntSpec_ is used in its place. With neither,
    // the metadata and the target stay as they are.
    bool fromSpec = !spec_.empty() && spec_ != "*";
    if (!fromSpec && mntSpec_.empty())
        return 0;
    std::vector<std::string> fields = tokenize(fromSpec ? spec_ : mntSpec_, ':', kTokenizeMergeSeparators);
    if (!isUsableMountSpec(fields)) {
        LOG_WARN("MountableVolume::mountVolume Unusable mount specification %s for volume %s, returning EINVAL",
                 fromSpec ? spec_ : mntSpec_, uuid_);
        return -22;
    }
    // The changes go into a local document and reach metadata_ only at the end, so each early
    // return leaves the metadata as it was.
    XmlCommand document;
    document.parse(metadata_);
    if (fromSpec) {
        // spec_ only replaces the generic type: metadata that already says "ext4" keeps its type,
        // options and mount point.
        if (document.getAttribute("fsType") != kGenericLvmVolume || fields[1] == "btrfs")
            return 0;
        document.setAttribute("fsType", fields[1]);
        document.setAttribute("mountOptions", fields[2]);
        document.setAttribute("mountPoint", target);
        LOG_INFO("Overriding Generic LVM filesystem type with %s fs type specification from backup metadata. "
                 "Setting mount point for volume @ %s",
                 fields[1], target);
    } else {
        // Unlike spec_, mntSpec_ overrides whatever type the metadata holds, unless it names
        // btrfs.
        if (fields[1] == "btrfs")
            return 0;
        document.setAttribute("fsType", fields[1]);
        document.setAttribute("mountOptions", fields[2]);
        if (!unlock && !keepMountPoint) {
            // The list is emptied so that the bare parent is not mounted as well. With target
            // "/mnt/r" and mntSpec_ "data:xfs:ro", the volume goes to "/mnt/r/data" as xfs with
            // option ro. target is a reference, so mountVolume continues with the longer path,
            // which needs its own preparation because only the parent was prepared before.
            mountPoints_.clear();
            target += "/" + fields[0];
            if (int code = prepareForMount(target); code != 0) {
                LOG_WARN("%s: Failed to prepare mountpoint %s from mntspec", "MountableVolume::mountVolume", target);
                return code;
            }
            document.setAttribute("mountPoint", target);
            LOG_INFO("Overriding Generic LVM filesystem type with %s fs type specification from mntspec in backup "
                     "metadata. Setting mount point for volume @ %s",
                     fields[1], target);
        }
    }
    metadata_ = document.toDocument();
    return 0;
}

int MountableVolume::mountVolume(const std::string& mountPoint, const std::string& options, bool unlock,
                                 bool keepMountPoint)
{
    // Only unlocking may go on without a mount point, because the volume must be released even if
    // it was never mounted.
    if (mountPoint_.empty() && mountPoint.empty() && !unlock) {
        LOG_WARN("MountableVolume::mountVolume Cannot mount volume with empty mountpoint, returning EINVAL");
        return -22;
    }
    // An explicit mount point wins for this call and does not replace mountPoint_.
    std::string target = mountPoint.empty() ? mountPoint_ : mountPoint;
    if (mapOnly_) {
        LOG_INFO("MountableVolume: not mounting volume %s because it's set 'map only'", target);
        return 0;
    }
    if (int code = prepareForMount(target); code != 0)
        return code;

    int result = 0;
    // Unlocked, the volume goes back where it was before the job took it: that mount is the host's, which no job
    // holds and no later start undoes.
    const std::string jobName = unlock ? std::string() : getCurrentJobName();
    // In unlock mode a volume that had no mount point is only unlocked.
    if (!target.empty() || !mountPoints_.empty()) {
        // With metadata, the document tells the disk manager what to mount and a specification can
        // adjust it first. Without it, the identity and the file-system type from fsProp_ have to
        // do, and specifications play no part.
        if (!metadata_.empty()) {
            result = applyMountSpec(target, unlock, keepMountPoint);
            // A failed preparation of the mount point named by mntSpec comes back as it is; an unusable
            // specification mounts nothing, and in unlock mode the volume is still unlocked below.
            if (result != 0 && (!unlock || result != -22))
                return result;
            if (result == 0) {
                LOG_INFO("MountableVolume: mounting volume at mountpoint %s, volume metadata %s", target, metadata_);
                appendOnce(mountPoints_, target);
                // Putting a production volume back always passes false as the last argument;
                // otherwise both lunMapFlag_ and restoreMountFlag_ must be set for true.
                result = getVdsManager()->mountDev(metadata_, mountPoints_, &mountDirs_, &options, jobName,
                                                   unlock ? false : (lunMapFlag_ && restoreMountFlag_));
            }
        } else {
            LOG_INFO("MountableVolume: mounting volume at mountpoint %s, volume uuid %s, fstype %s", target, uuid_,
                     fsProp_.fsType);
            mountPoints_.push_back(target);
            result = getVdsManager()->mountDev(uuid_, mountPoints_, options, jobName, fsProp_.fsType, false);
        }
        if (result != 0)
            LOG_WARN("MountableVolume: failed mounting volume at mountpoint %s, err %d", target, result);
    }

    if (unlock) {
        LOG_INFO("MountableVolume: unlocking volume %s", uuid_);
        // The unlock is tried even when the mount above failed. locked_ is cleared only on
        // success, so after a failed unlock the destructor tries once more. An unusable
        // specification followed by a good unlock still returns 5057, though locked_ is then
        // false.
        int unlocked = getVdsManager()->unlockDev(uuid_, lockHandle_);
        if (unlocked == 0)
            locked_ = false;
        else
            LOG_WARN("MountableVolume: failed unlocking volume %s mountpoint %s, err %d", uuid_, target, unlocked);
        // The volume is back in use only when it is both mounted again and unlocked.
        return unlocked == 0 && result == 0 ? 0 : 5057;
    }
    // 5517 is returned as it is, for example, while a plain -1 becomes 5056.
    if (result != 0 && !isPassedOnMountFailure(result))
        result = 5056;
    return result;
}

int MountableVolume::unmountVolume(const std::string& mountPoint, bool lock, bool force)
{
    if (mapOnly_) {
        LOG_INFO("MountableVolume: not unmounting volume %s because it's set 'map only'", uuid_);
        return 0;
    }
    std::string target = mountPoint.empty() ? mountPoint_ : mountPoint;
    int status = 0;
    if (!target.empty()) {
        // The result is kept instead of returned at once, because a failure in lock mode must
        // first clear the mount points below.
        status = getVdsManager()->unmountMntpt(target, !lock, force);
        if (status != 0)
            LOG_INFO("MountableVolume: unmountMntpt failed for volume at mountpoint %s, err %d", target, status);
    } else {
        // 5518: the volume is not one that is unmounted by its metadata; it goes on as unmounted.
        if (int code = getVdsManager()->unmountByMetadata(); code != 5518)
            return code;
    }
    // After 5518 the status is still 0, so a volume without a mount point is locked all the same.
    if (lock) {
        if (status != 0) {
            // Nothing is to be mounted again by the unlock that follows a failed production unmount.
            mountPoint_.clear();
            // Both the own point and the list have to go, because mountVolume mounts as soon as
            // either of them is filled.
            mountPoints_.clear();
        } else {
            LOG_INFO("MountableVolume: locking volume %s", uuid_);
            status = getVdsManager()->lockDev(uuid_, lockHandle_);
            if (status == 0) {
                // Set only after lockDev succeeded, so the destructor never remounts for a lock
                // that was not taken.
                locked_ = true;
                return 0;
            }
            LOG_INFO("MountableVolume: Failed locking volume %s at mountpoint %s, err %d", uuid_, target, status);
        }
    }
    if (status != 0) {
        // In lock mode a failed unmount and a failed lock both end as 5059. After a failed lock
        // the mount points are kept, so a later mountVolume(true) still knows where the volume
        // belongs.
        LOG_INFO("MountableVolume::unmountVolume Failed unmounting volume at mountpoint %s, err %d", target, status);
        return lock ? 5059 : 5058;
    }
    return 0;
}

int MountableVolume::exportVolume()
{
    // A volume staged on a NAS share reports success without the disk manager being asked. For
    // other volumes the manager's code is returned unmapped, unlike in mountVolume and
    // unmountVolume.
    if (nasStaging_)
        return 0;
    int result = getVdsManager()->exportVolume(uuid_);
    if (result != 0)
        LOG_INFO("%s: exportVolume failed for %s, err %d", "MountableVolume::exportVolume", uuid_, result);
    return result;
}

int MountableVolume::importVolume()
{
    if (nasStaging_)
        return 0;
    // Import goes by the cached metadata, not the identity that export uses, and does not fetch it
    // first; metadata_ has to be filled before this call.
    int result = getVdsManager()->importVolume(metadata_);
    if (result != 0)
        LOG_INFO("%s: importVolume failed for %s, err %d", "MountableVolume::importVolume", uuid_, result);
    return result;
}

int MountableVolume::fetchRestoreOptions(const std::string& restoreOptions, const NameValueCollection& parameters,
                                         bool* mountFlag, bool* logVolume)
{
    // A null mountFlag counts as false. The flag is stored because mountVolume needs it again
    // later.
    restoreMountFlag_ = mountFlag && *mountFlag;
    restoreOptions_ = restoreOptions;
    // parseMountSpec treats "*" like an absent specification, so the star has to be passed on
    // separately. With spec_ "*", no mntSpec_ and a log volume, the call gets prefix "_archivelog"
    // and specIsStar true; with spec_ "data:ext4:rw" it gets "data" and false.
    bool specIsStar = spec_ == "*";
    std::string prefix = parseMountSpec();
    if (logVolume && *logVolume && prefix.empty())
        prefix = "_archivelog";
    int result = getVdsManager()->fetchMountOptions(metadata_, restoreOptions, parameters, getCurrentJobName(), prefix,
                                                    specIsStar, mountPoints_, &mapOnly_, restoreMountFlag_);
    if (result != 0) {
        LOG_WARN("MountableVolume: Failed to fetch restore options for volume metdata %s, err %d", metadata_, result);
        return result;
    }
    return 0;
}

int MountableVolume::updateVolumeWithVolumeMaps(std::vector<std::string> volumeMaps, bool useSourceMountPoint)
{
    LOG_INFO("MountableVolume::updateVolumeWithVolumeMaps: volmap.size %d, usesrcmountpoint %s",
             static_cast<int>(volumeMaps.size()), useSourceMountPoint ? "true" : "false");
    if (volumeMaps.empty() && !useSourceMountPoint)
        return 0;
    // The maps are stored before the lookup and stay stored if it fails.
    volumeMaps_ = volumeMaps;
    int result = getVdsManager()->fetchMountOptions(metadata_, volumeMaps, getCurrentJobName(), mountPoints_,
                                                    useSourceMountPoint, restoreMountFlag_);
    if (result != 0)
        LOG_WARN("MountableVolume: Failed to fetch mountpoint from volume map %s, err %d", metadata_, result);
    return result;
}

int MountableVolume::scanVolume(bool skipRescan, bool mounted) { return scanVolume({}, skipRescan, mounted); }

int MountableVolume::scanVolume(std::map<std::string, std::string> options, bool skipRescan, bool mounted)
{
    // A map-only volume is never mounted by mountVolume, so there is no mounted state to scan.
    if (mounted && mapOnly_)
        return 0;
    int result = getVdsManager()->scanVolumeAndUpdateMetadata(metadata_, uuid_, mountPoint_, options, skipRescan,
                                                              mounted, nullptr, nullptr);
    if (result != 0) {
        LOG_WARN("MountableVolume:scanVolume: Failed scanning volume, current volume metdata %s, err %d", metadata_,
                 result);
        return result;
    }
    if (mounted) {
        // Emptied first so that points from before the scan do not survive. A failed query is only
        // logged, and the volume's own mount point then fills an empty list.
        mountPoints_.clear();
        if (int code = getVdsManager()->getVolumeMountPoints(uuid_, mountPoints_); code != 0)
            LOG_INFO("MountableVolume: scanVolume - getVolumeMountPoints failed - %d\n", code);
        if (mountPoints_.empty() && !mountPoint_.empty())
            mountPoints_.push_back(mountPoint_);
    }
    return 0;
}

bool MountableVolume::matchesDiskMaps(const std::vector<DiskMapDetails>& diskMaps)
{
    // This may ask the disk manager, since the metadata is fetched on first use.
    std::string metadata = getMetadata();
    // A volume whose metadata cannot be had cannot be told to be on any of the disks.
    if (metadata.empty())
        return false;
    XmlCommand document;
    document.parse(metadata);
    if (document.getAttribute("fsType") == kGenericLvmVolume)
        return true;
    // With an empty list of maps nothing matches except the generic volumes accepted above.
    return std::any_of(diskMaps.begin(), diskMaps.end(),
                       [&](const DiskMapDetails& map) { return map.getBackedUpId() == uuid_; });
}

std::string MountableVolume::parseMountSpec()
{
    // "data:xfs:ro" gives "data". Without a colon, find returns npos and substr keeps the whole
    // text.
    if (!spec_.empty() && spec_ != "*")
        return spec_.substr(0, spec_.find(':'));
    if (!mntSpec_.empty())
        return mntSpec_.substr(0, mntSpec_.find(':'));
    return {};
}
