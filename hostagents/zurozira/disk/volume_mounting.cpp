// Mounting a volume, named by its metadata, its GUID path or its disk, at the targets a job asks for, and taking
// all mount points of a volume away.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/disk/volume_path_names.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace {

// Five readings with a pause after each but the last: a volume that stays RAW costs four pauses of
// 3000 ms, 12 s of sleep, plus the time for cycling the disk and enumerating.
constexpr int kFsChecks = 5;
constexpr int64_t kFsCheckPauseMs = 3000;

bool startsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares unequal, so it needs no length check of its own.
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string withoutTrailingBackslash(std::string text)
{
    // The last character is kept even if it is a backslash: "C:\mnt\" becomes "C:\mnt", while "\"
    // stays as it is.
    while (text.size() > 1 && text.back() == '\\')
        text.pop_back();
    return text;
}

// A refused target, or a volume or target that another job holds: the other way would be refused alike.
bool isTargetRefusal(int result)
{
    return result == 5202 || result == 5517 || result == 5569 || result == 5570 ||
           result == JobMountRecord::kVolumeHeldByAnotherJob || result == JobMountRecord::kTargetHeldByAnotherJob;
}

} // namespace

// Works through all paths of the volume; a path that is held or cannot be deleted does not stop
// the others. Failures come back as HRESULTs, which are negative: Win32 error 5 becomes
// 0x80070005. offlineVolume relies on that sign.
int OsdepVdsManager::deleteVolumeMountPoints(const std::string& volumeName, bool removeFolders,
                                             const std::string& jobName)
{
    std::vector<std::string> paths;
    uint32_t error = readVolumePathNames(volumeName, paths);
    if (error != 0)
        return platform::hresultFromWin32(error);
    int result = 0;
    bool held = false;
    for (const std::string& path : paths) {
        if (std::string holder = holderOfTargetOtherThan(path, jobName); !holder.empty()) {
            LOG_INFO("deleteVolumeMountPoints - mountPoint %s of volume %s is held by job %s; it stays\n", path,
                     volumeName, holder);
            held = true;
            continue;
        }
        std::wstring wide = toWString(path);
        if (platform::deleteVolumeMountPointW(wide)) {
            // Recorded only once the mount point is really gone, here or in the not-found case
            // below. A held or failed path keeps its record.
            noteUnmounted(path);
            // The outcome is not checked: the mount point is already gone, and Windows refuses to
            // remove a folder that is not empty.
            if (removeFolders)
                platform::removeDirectoryW(wide);
            continue;
        }
        // Has to be built before any other system call, as it picks up the last error that the
        // failed delete left behind.
        SystemError failure;
        // A mount point that went away meanwhile is what was wanted.
        if (failure.code() == static_cast<int32_t>(platform::ERROR_FILE_NOT_FOUND)) {
            noteUnmounted(path);
            result = 0;
            continue;
        }
        LOG_INFO("deleteVolumeMountPoints - Failed to delete mountPoint %s of volume %s.  Error: %s\n", path,
                 volumeName, failure);
        result = platform::hresultFromWin32(static_cast<uint32_t>(failure.code()));
    }
    // A real failure outranks a held mount point; kMountPointHeld is returned only when nothing
    // else went wrong.
    return result == 0 && held ? kMountPointHeld : result;
}

// Tries two ways: by volume name first, then, unless the targets were refused, through VDS after
// the volume's mount points are cleared. On success the assigned root is stored in the cached
// volume. A volume that still reads RAW after the checks counts as mounted all the same.
int OsdepVdsManager::mountVolume(const std::string& volumeName, std::vector<std::string>& mountTargets,
                                 const std::string& jobName, bool driveLetter)
{
    // The first way gets mountTargets by reference and may change the list; the VDS way has to
    // start from what the job asked for.
    std::vector<std::string> given = mountTargets;
    std::string assigned;
    int result = mountVolumeWithVolumeName(volumeName, mountTargets, jobName, driveLetter, assigned);
    if (result == 0) {
        {
            // Held for this update alone: cycleDiskOfRawVolume below takes the same lock itself,
            // and the pauses would keep other threads from the cache.
            std::unique_lock<ReadersWriterLock> lock(cacheLock_);
            if (std::shared_ptr<VolumeObject> volume = getVolumeFromDeviceName(volumeName))
                volume->setDriveRoot(assigned);
        }
        // A volume whose disk arrived a moment ago may read RAW until the disk is looked at again.
        for (int check = 1; check <= kFsChecks; ++check) {
            std::string fsType;
            populateVolumeFsType(volumeName, fsType);
            if (!fsType.empty() && fsType != "RAW")
                break;
            LOG_INFO("mountVolume - populateVolumeFsType for %s returned %s. Retrying\n", volumeName, fsType);
            // After the last reading nothing would look at the result of another cycle, so the
            // pause and the enumeration are skipped.
            if (check == kFsChecks)
                break;
            platform::sleepMs(kFsCheckPauseMs);
            std::set<std::string> disks;
            // Only a volume that lies on exactly one disk has that disk cycled. With two disks, or
            // when the query fails, the enumeration below is the only remedy.
            if (findDisksOfVolume(volumeName, disks) == 0 && disks.size() == 1)
                cycleDiskOfRawVolume(*disks.begin(), volumeName);
            LOG_INFO("mountVolume - calling reenumerate Disk & Volume\n");
            reenumerate(true, true, true, true);
        }
        return 0;
    }
    // Returning here also spares the volume's existing mount points, which the second way deletes
    // first.
    if (isTargetRefusal(result))
        return result;

    LOG_INFO("mountVolume - mountVolumeWithVolumeName for %s failed %d. Trying VDS way\n", volumeName, result);
    VdsObjectId id = getVdsObjectIdFromName(volumeName);
    mountTargets = given;
    // The folders stay, because the VDS way may mount at the same ones again. A failure, or a
    // mount point held by another job, is logged and does not stop the attempt.
    int deleted = deleteVolumeMountPoints(volumeName, false, jobName);
    if (deleted != 0)
        LOG_WARN("mountVolume - failed to delete existing volume mount points of %s. 0x%x\n", volumeName, deleted);
    // Without a VDS object there is no second way, so the caller gets the error of the first.
    if (id == VdsObjectId{})
        return result;
    int vdsResult = mountVolumeWithVdsVolumeId(id, mountTargets, jobName, driveLetter, assigned);
    if (vdsResult != 0) {
        LOG_WARN("mountVolume - mountVolumeWithVdsVolumeId for %s failed %d\n", volumeName, vdsResult);
        return vdsResult;
    }
    std::unique_lock<ReadersWriterLock> lock(cacheLock_);
    if (std::shared_ptr<VolumeObject> volume = getVolumeFromDeviceName(volumeName))
        volume->setDriveRoot(assigned);
    return 0;
}

void OsdepVdsManager::cycleDiskOfRawVolume(const std::string& diskName, const std::string& volumeName)
{
    // Taking the disk offline would pull every other volume on it from under its users: only a disk whose other
    // volumes are not mounted anywhere is cycled.
    std::vector<std::string> others;
    {
        // Only names are gathered under the lock; the mount points are read and the disk is cycled
        // after it is released. The volume being mounted is left out, since its own fresh mount
        // point would otherwise always keep the disk online.
        std::shared_lock<ReadersWriterLock> lock(cacheLock_);
        if (std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName))
            for (const auto& partition : disk->getPartitions())
                if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock())
                    if (!equalsNoCase(volume->getName(), volumeName))
                        others.push_back(volume->getName());
    }
    for (const std::string& other : others) {
        std::vector<std::string> paths;
        if (readVolumePathNames(other, paths) == 0 && !paths.empty()) {
            LOG_INFO("mountVolume - volume %s of disk %s is mounted at %s; the disk stays online\n", other, diskName,
                     paths.front());
            return;
        }
    }
    // The results are not checked here: mountVolume reads the file system again on its next round
    // and judges by that.
    offlineDisk(diskName, false);
    onlineDisk(diskName, true);
}

int OsdepVdsManager::mountDev(std::string volumeName, std::vector<std::string>& mountTargets, const std::string&,
                              std::string jobName, const std::string&, bool driveLetter)
{
    // The test below calls back(), which is undefined on an empty list.
    if (mountTargets.empty())
        return -1;
    // Three forms count as a volume: a GUID path, a HarddiskVolume device path, and any name equal
    // to the last target, such as "E:\" with the targets {"E:\"}. Everything else is taken for a
    // disk.
    if (startsWith(volumeName, "\\\\?\\Volume") ||
        startsWith(volumeName, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume") || volumeName == mountTargets.back()) {
        LOG_INFO("Device %s is a volume\n", volumeName);
        return mountVolume(volumeName, mountTargets, jobName, driveLetter);
    }
    LOG_INFO("Device %s is a disk object\n", volumeName);
    int online = onlineDisk(volumeName, true);
    if (online != 0) {
        LOG_WARN("mountDev - onlineDisk failed 0x%x\n", online);
        return -1;
    }
    std::string lastVolume;
    {
        // The block ends the shared lock before mountVolume is called, which takes the same lock
        // exclusively.
        std::shared_lock<ReadersWriterLock> lock(cacheLock_);
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(volumeName);
        if (!disk) {
            LOG_WARN("mountDev - getDiskFromDeviceName failed with error 0x%x\n", platform::E_FAIL);
        } else {
            // The last partition with a living volume wins: partitions with volumes A, B and none
            // give B.
            for (const auto& partition : disk->getPartitions())
                if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock())
                    lastVolume = volume->getName();
            if (lastVolume.empty())
                LOG_WARN("mountDev - Failed to find volume\n");
        }
    }
    return mountVolume(lastVolume, mountTargets, jobName, driveLetter);
}

// Mounts the volume that the metadata describes and then writes the mount points back into that
// text. The new text is assigned as the last step, so a failed mount records no mount points.
int OsdepVdsManager::mountDev(std::string& metadata, std::vector<std::string>& mountTargets, const void*, const void*,
                              std::string jobName, bool driveLetter)
{
    if (mountTargets.empty())
        return -1;
    VolumeDetails details;
    int result = getVolumeDetailsFromMetadata(metadata, details);
    if (result != 0) {
        LOG_WARN("mountDev - getVolumeDetailsFromMetadata failed for %s with error %d\n", metadata, result);
        return result;
    }
    result = mountDev(details.getVolUuid(), mountTargets, std::string(), jobName, std::string(), driveLetter);
    if (result != 0) {
        LOG_WARN("mountDev - mountDev failed for %s with error %d\n", details.getVolUuid(), result);
        return result;
    }
    if (metadata.empty()) {
        LOG_WARN("mountDev - Failed to update mount details to volume metadata: Failed to deserialize XML string\n");
        return -1;
    }
    // The unique_ptr owns the parsed command. Both a null result and a root element of another
    // name are refused before any attribute is set.
    std::unique_ptr<XmlCommand> volume(XmlCommand::create(metadata));
    if (!volume || volume->name != "logicalVolume") {
        LOG_WARN("mountDev - Failed to update mount details to volume metadata: Invalid XML string\n");
        return -1;
    }
    // A volume mounted through VDS without any target comes back with an empty list: no mount point to record.
    volume->setAttribute("mountPoint", mountTargets.empty() ? std::string() : mountTargets.front());
    std::string others;
    std::string root = withoutTrailingBackslash(getMountRoot());
    for (const std::string& target : mountTargets) {
        // Leaves out drive roots, since "E:\" has three characters, and the mount root, with or
        // without its trailing backslash. The targets "E:\", "C:\data\a" and "C:\data\b" give
        // mountPoint "E:\" and mountPoints "C:\data\a,C:\data\b". A folder that comes first
        // appears in both attributes.
        if (target.size() < 4 || equalsNoCase(withoutTrailingBackslash(target), root))
            continue;
        others += (others.empty() ? "" : ",") + target;
    }
    if (!others.empty())
        volume->setAttribute("mountPoints", others);
    metadata = volume->toDocument();
    return 0;
}
