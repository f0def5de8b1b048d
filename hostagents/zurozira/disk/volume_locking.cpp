// Giving a volume's file system up: locking a volume for exclusive use (dismounted, and offline when basic) and
// unlocking it again, and unmounting a volume reached through a mount point, the Win32 way first, then VDS.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/vds_volume_mf.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace {

// Each attempt begins with a pause, so giving up after 200 attempts takes at least 200 x 2 s = 400
// s.
constexpr int kLockAttempts = 200;
constexpr int64_t kLockPauseMs = 2000;
// Each graceful dismount waits first as well, so up to 21 x 2 s = 42 s pass before the forced one.
constexpr int kGracefulDismounts = 21;
constexpr int64_t kDismountPauseMs = 2000;

// A mount point that no longer leads to a volume: its folder, or the volume behind it, is gone, or the folder is
// no mount point any more.
bool leadsNowhere(int resolved)
{
    // The lookup reports Win32 errors as HRESULTs, so the plain error numbers have to be converted
    // before they are compared; ERROR_PATH_NOT_FOUND, 3, is met here as 0x80070003.
    return resolved == platform::hresultFromWin32(platform::ERROR_PATH_NOT_FOUND) ||
           resolved == platform::hresultFromWin32(platform::ERROR_FILE_NOT_FOUND) ||
           resolved == platform::hresultFromWin32(platform::ERROR_NOT_A_REPARSE_POINT);
}

// Win32 errors are positive, but the unmount methods signal failure by a negative value. Access
// denied, 5, becomes 0x80070005, which is negative as int32_t.
int32_t hresultOf(const SystemError& error)
{
    return platform::hresultFromWin32(static_cast<uint32_t>(SystemError::normalizeErrorCode(error.code())));
}

// The Windows calls for mount points accept a path only with its trailing backslash, and callers
// may pass either form. A path that has one already is not changed.
std::string withTrailingBackslash(std::string path)
{
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return path;
}

std::string withoutOneTrailingBackslash(std::string path)
{
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

} // namespace

// On 0 the caller owns the handle in "lock" and must give it to unlockDev, since the lock lasts
// only as long as that handle is open. On -1 "lock" has not been touched and no handle stays open.
int OsdepVdsManager::lockDev(std::string volume, platform::HANDLE& lock)
{
    if (volume.empty()) {
        LOG_WARN("lockDev - volumeGuid is empty\n");
        return -1;
    }
    const std::string device = withoutOneTrailingBackslash(volume);
    const std::wstring wideDevice = platform::fromUtf8(device);
    std::string packName;
    const bool dynamic = isDynamicVolume(volume, packName);
    LOG_INFO("lockDev - Locking volume %s\n", volume);
    // Two kinds of failure are told apart. If the device cannot be opened for reading or the first
    // dismount fails, the call ends at once; if it cannot be opened for writing or the lock is
    // refused, someone may still be using the volume and the next attempt follows.
    for (int attempt = 1;; ++attempt) {
        if (attempt > kLockAttempts) {
            LOG_WARN("lockDev - Locking volume %s failed after %d retries\n", volume, kLockAttempts);
            return -1;
        }
        // The quit request is looked at before every pause, so a cancelled job does not sit
        // through the remaining attempts.
        if (job_hooks::currentJobQuit()) {
            LOG_WARN("lockDev - Detected quit event, aborting mkfs\n");
            return -1;
        }
        // The pause stands before the first attempt too, so even a lock that succeeds straight
        // away takes at least 2 seconds.
        platform::sleepMs(kLockPauseMs);
        platform::HANDLE reader =
            platform::createFileW(wideDevice, platform::GENERIC_READ,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        if (reader == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_WARN("lockDev - CreateFile failed for the volume %s, error %s\n", volume, error);
            LOG_WARN("lockDev - Locking volume %s failed after %d retries\n", volume, attempt);
            return -1;
        }
        // Windows refuses to lock a volume that has open files. The dismount makes the handles
        // others hold on it invalid, which gives the lock below its chance.
        if (!platform::dismountVolume(reader)) {
            SystemError error;
            LOG_WARN("lockDev - FSCTL_DISMOUNT_VOLUME volume failed for the volume %s, error %s\n", volume, error);
            platform::closeHandle(reader);
            LOG_WARN("lockDev - Locking volume %s failed after %d retries\n", volume, attempt);
            return -1;
        }
        // This handle has to be closed before the lock is tried, or the method's own open handle
        // could stand in the way of it.
        platform::closeHandle(reader);
        platform::HANDLE locked =
            platform::createFileW(wideDevice, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        if (locked == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_WARN("lockDev - CreateFile failed for the volume %s, error %s, retrying %d/%d\n", volume, error,
                     attempt, kLockAttempts);
            continue;
        }
        // A refused lock is expected while programs reopen the volume. The handle is closed before
        // the next round; otherwise each attempt would leave one more handle open on the volume to
        // be locked.
        if (!platform::lockVolume(locked)) {
            SystemError error;
            LOG_INFO("lockDev - FSCTL_LOCK_VOLUME failed for the volume %s, error %s, retrying %d/%d\n", volume, error,
                     attempt, kLockAttempts);
            platform::closeHandle(locked);
            continue;
        }
        // From here on the volume counts as locked. Failures of the two steps below are only
        // logged, and the call still returns 0 with the handle.
        lock = locked;
        LOG_INFO("lockDev - Locked volume %s successfully after %d/%d retries\n", volume, attempt, kLockAttempts);
        // The volume may have been mounted again between the first dismount and the lock, because
        // any access to it mounts it. This second dismount happens under the lock, when nobody
        // else can bring the file system back.
        if (!platform::dismountVolume(locked)) {
            SystemError error;
            LOG_WARN("lockDev - FSCTL_DISMOUNT_VOLUME failed after locking volume %s, error %s\n", volume, error);
        }
        // A dynamic volume spans disks that the logical disk manager keeps; it stays online.
        if (!dynamic && !platform::volumeOffline(locked)) {
            SystemError error;
            LOG_WARN("lockDev - IOCTL_VOLUME_OFFLINE failed for the volume %s, error %s\n", volume, error);
        }
        return 0;
    }
}

// This undoes lockDev in reverse: first online, then unlocked, then the handle closed. A failure
// in one step does not skip the next, and -1 says that at least one of them failed.
int OsdepVdsManager::unlockDev(std::string volume, platform::HANDLE& lock)
{
    if (lock == nullptr || lock == platform::INVALID_HANDLE_VALUE)
        return -1;
    LOG_INFO("unlockDev - Unlocking volumee %s\n", volume);
    // A volume left offline or locked is unusable to everyone: the caller must learn of it. The handle is
    // closed either way, which lets the lock go.
    int result = 0;
    // This is also sent for a dynamic volume, which lockDev did not take offline.
    if (!platform::volumeOnline(lock)) {
        SystemError error;
        LOG_WARN("unlockDev - IOCTL_VOLUME_ONLINE failed for volume %s: %s\n", volume, error);
        result = -1;
    }
    if (!platform::unlockVolume(lock)) {
        SystemError error;
        LOG_WARN("unlockDev - FSCTL_UNLOCK_VOLUME failed for volume %s: %s\n", volume, error);
        result = -1;
    }
    if (result == 0)
        LOG_INFO("unlockDev - Unlocked volume %s successfully\n", volume);
    platform::closeHandle(lock);
    // The caller's variable is cleared because the handle is closed now. A second call with it
    // stops at the check at the top and does not touch a handle value that Windows may have given
    // out again.
    lock = nullptr;
    return result;
}

// Only a negative result of the Win32 way leads on to VDS. If both fail, the caller gets the VDS
// code, and the first code is found only in the log.
int OsdepVdsManager::unmountVolume(const std::string& mountPoint, bool all)
{
    int result = unmountVolumeWin32(mountPoint, all);
    if (result >= 0)
        return result;
    LOG_INFO("unmountVolume - unmountVolumeWin32 failed for %s 0x%x. Trying VDS way\n", mountPoint,
             static_cast<uint32_t>(result));
    result = unmountVolumeVds(mountPoint, all);
    if (result >= 0)
        return result;
    LOG_WARN("unmountVolume - unmountVolumeVds failed for %s 0x%x\n", mountPoint, static_cast<uint32_t>(result));
    return result;
}

// The volume is resolved first because the later steps need its name, and once the mount point is
// removed the path no longer leads to it. Then the mount points go, the volume is flushed, and
// last the file system is dismounted.
int OsdepVdsManager::unmountVolumeWin32(const std::string& mountPoint, bool all)
{
    std::string volume;
    int resolved = getVolumeGuidFromVolumeMountPoint(withTrailingBackslash(mountPoint), volume);
    // If the path leads to no volume, there is nothing left to unmount, and that counts as
    // success.
    if (leadsNowhere(resolved))
        return 0;
    if (resolved != 0) {
        LOG_WARN("unmountVolumeWin32 - getVolumeGuidFromVolumeMountPoint failed for %s, 0x%x\n", mountPoint,
                 static_cast<uint32_t>(resolved));
        return resolved;
    }
    int result = 0;
    // A mount point is removed by its name with the trailing backslash, whichever form the caller gave.
    if (all) {
        result = deleteVolumeMountPoints(volume, true, job_hooks::currentJobName());
        if (result == kMountPointHeld) {
            // The rest of the volume's mount points, and its file system, are another job's: it stays mounted.
            LOG_WARN("unmountVolumeWin32 - volume %s stays mounted where another job mounted it\n", volume);
            return result;
        }
        // The failure does not stop the work: flush and dismount still follow. The negative result
        // is kept even if they succeed, so unmountVolume goes on to the VDS way.
        if (result < 0)
            LOG_INFO("unmountVolumeWin32 - deleteVolumeMountPoints failed for the volume %s, error 0x%x\n", volume,
                     static_cast<uint32_t>(result));
    } else if (!platform::deleteVolumeMountPointW(platform::fromUtf8(withTrailingBackslash(mountPoint)))) {
        SystemError error;
        result = hresultOf(error);
        LOG_WARN("unmountVolumeWin32 - DeleteVolumeMountPointA failed for the volume %s, error 0x%x\n", volume,
                 static_cast<uint32_t>(result));
    } else {
        noteUnmounted(mountPoint);
    }
    // Data still in the cache should reach the disk before the file system is taken away.
    // FlushVolume cuts the last character off the name it gets, so it is given the volume name
    // with the backslash, while the open below uses the stripped one.
    if (FlushVolume(volume) != 0)
        LOG_INFO("unmountVolumeWin32 - failed to flush volume before unmounting\n");
    const std::string device = withoutOneTrailingBackslash(volume);
    platform::HANDLE handle =
        platform::createFileW(platform::fromUtf8(device), platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    // Without a handle there can be no dismount, and the result of removing the mount points
    // stands as the answer.
    if (handle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("unmountVolumeWin32 - CreateFile failed for volume %s: %s\n", device, error);
        return result;
    }
    if (!platform::dismountVolume(handle)) {
        SystemError error;
        LOG_WARN("unmountVolumeWin32 - FSCTL_DISMOUNT_VOLUME failed for volume %s: %s\n", device, error);
        result = hresultOf(error);
    }
    platform::closeHandle(handle);
    return result;
}

// This works like the Win32 way but through the VDS volume object, and it waits and tries
// repeatedly before it forces the dismount. The path is resolved afresh, as the Win32 way may
// already have changed what it leads to.
int OsdepVdsManager::unmountVolumeVds(const std::string& mountPoint, bool all)
{
    std::string volume;
    int resolved = getVolumeGuidFromVolumeMountPoint(withTrailingBackslash(mountPoint), volume);
    if (leadsNowhere(resolved))
        return 0;
    if (resolved != 0) {
        LOG_WARN("unmountVolumeVds - getVolumeGuidFromVolumeMountPoint for %s failed: %s\n", mountPoint,
                 vdsErrorName(resolved));
        return resolved;
    }
    VdsObjectId id = getVdsObjectIdFromName(volume);
    if (id == VdsObjectId{}) {
        LOG_WARN("unmountVolumeVds - getVdsObjectIdFromName failed for %s\n", volume);
        return 0;
    }
    platform::VdsId vdsId{};
    std::copy(id.begin(), id.end(), vdsId.begin());
    std::shared_ptr<platform::VdsVolume> vdsVolume;
    platform::HRESULT hr;
    hr = callVdsService("unmountVolumeVds",
                        [&] { return platform::vdsGetObject(vdsId, platform::VDS_OT_VOLUME, nullptr, &vdsVolume); });
    if (hr < 0) {
        LOG_WARN("unmountVolumeVds - getVdsObject Volume failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    std::shared_ptr<platform::VdsVolumeMF> volumeMF;
    if ((hr = vdsVolume->queryVolumeMF(volumeMF)) < 0) {
        LOG_WARN("unmountVolumeVds - QueryInterface VdsVolumeMF failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    if (all) {
        std::vector<std::wstring> paths;
        // A failed query is only logged, because the dismount below can work without the access
        // paths being removed first.
        if ((hr = volumeMF->queryAccessPaths(paths)) < 0)
            LOG_INFO("unmountVolumeVds - QueryAccessPaths failed: %s\n", vdsErrorName(hr));
        const std::string jobName = job_hooks::currentJobName();
        bool held = false;
        // Each path is checked for its holder by itself. A path of another job is skipped, while
        // the remaining ones are still removed together with their records and folders.
        for (const std::wstring& path : paths) {
            const std::string text = platform::toUtf8(path);
            if (std::string holder = holderOfTargetOtherThan(text, jobName); !holder.empty()) {
                LOG_INFO("unmountVolumeVds - %s is held by job %s; it stays\n", text, holder);
                held = true;
                continue;
            }
            if ((hr = volumeMF->deleteAccessPath(path, true)) < 0) {
                LOG_INFO("unmountVolumeVds - DeleteAccessPath %s failed: %s\n", text, vdsErrorName(hr));
                continue;
            }
            noteUnmounted(text);
            // A folder, not a drive root: the emptied folder goes too.
            if (path.size() > 3) {
                LOG_INFO("unmountVolumeVds - %s is a mount point\n", text);
                if (!platform::removeDirectoryW(path)) {
                    SystemError error;
                    LOG_INFO("unmountVolumeVds - RemoveDirectoryW %s failed: %s\n", text, error);
                }
            }
        }
        if (held) {
            LOG_WARN("unmountVolumeVds - volume %s stays mounted where another job mounted it\n", volume);
            return kMountPointHeld;
        }
    } else if ((hr = volumeMF->deleteAccessPath(platform::fromUtf8(mountPoint), true)) < 0) {
        // A failure to remove the single path is only logged. What the method returns from here on
        // depends on the dismount alone.
        LOG_INFO("unmountVolumeVds - DeleteAccessPath %s failed: %s\n", mountPoint, vdsErrorName(hr));
    } else {
        noteUnmounted(mountPoint);
    }
    if (FlushVolume(volume) != 0)
        LOG_INFO("unmountVolumeVds - failed to flush volume before unmounting\n");
    platform::HRESULT previous = platform::S_OK;
    // The loop leaves in three ways: success returns, an error that more attempts cannot cure
    // breaks off, and 21 failures run it out. The last two lead to the forced dismount.
    for (int attempt = 0; attempt < kGracefulDismounts; ++attempt) {
        platform::sleepMs(kDismountPauseMs);
        if (attempt == 0)
            LOG_INFO("unmountVolumeVds - Attempting graceful unmount of volume\n");
        else
            LOG_INFO("unmountVolumeVds - Attempting graceful unmount of volume (previous failure %s)\n",
                     vdsErrorName(previous));
        // The flags are force and permanent. Permanent means that the next access does not mount
        // the volume again by itself; it takes a mount call, such as the one makeFSWithVdsVolumeId
        // makes before it formats.
        previous = volumeMF->dismount(false, true);
        if (previous >= 0) {
            LOG_INFO("unmountVolumeVds - Graceful Dismount succeeded after %d retries\n", attempt);
            return 0;
        }
        LOG_INFO("unmountVolumeVds - Graceful Dismount failed: %s\n", vdsErrorName(previous));
        // A deleted volume object has no file system left to dismount, so this error counts as
        // success.
        if (previous == platform::VDS_E_OBJECT_DELETED)
            return 0;
        // Waiting does not make an unsupported operation supported, so the remaining attempts are
        // skipped.
        if (previous == platform::VDS_E_NOT_SUPPORTED)
            break;
    }
    LOG_WARN("unmountVolumeVds - Failed to gracefully unmount staging volume. Doing a forced unmount\n");
    // Forced means that the volume is dismounted even while programs have files open on it, which
    // is why it comes last.
    hr = volumeMF->dismount(true, true);
    if (hr >= 0)
        return 0;
    LOG_WARN("unmountVolumeVds - Forced Dismount failed: %s\n", vdsErrorName(hr));
    return hr;
}

// The result is 0 or -1 only; the exact codes of the lower methods go to the log. The last
// parameter has no name and is not used.
int OsdepVdsManager::unmountMntpt(std::string mountPoint, bool allAccessPaths, bool)
{
    if (mountPoint.empty()) {
        LOG_WARN("unmountMntpt - volMountPoint is empty\n");
        return -1;
    }
    // A job unmounts only what it mounted: a point another job mounted stays as it is, whoever asks.
    const std::string jobName = job_hooks::currentJobName();
    // This check comes before any change. It matters most for a single mount point, where
    // unmountVolumeWin32 and unmountVolumeVds do not look for another holder themselves.
    if (std::string holder = holderOfTargetOtherThan(mountPoint, jobName); !holder.empty()) {
        LOG_WARN("unmountMntpt - %s is held by job %s; job %s does not unmount it\n", mountPoint, holder, jobName);
        return -1;
    }
    std::string volume;
    int resolved = getVolumeGuidFromVolumeMountPoint(withTrailingBackslash(mountPoint), volume);
    // Any failure to resolve ends here, a wider rule than leadsNowhere applies. The mount record
    // is cleared as well, so the job no longer counts as holding the path.
    if (resolved != 0) {
        LOG_INFO("unmountMntpt - getVolumeGuidFromVolumeMountPoint for %s failed: %s. Volume may be already "
                 "unmounted\n",
                 mountPoint, SystemError(resolved));
        noteUnmounted(mountPoint);
        return 0;
    }
    int result = unmountVolume(mountPoint, allAccessPaths);
    if (result < 0) {
        LOG_WARN("unmountMntpt - unmountVolume for mount point %s failed: %s\n", mountPoint, SystemError(result));
        return -1;
    }
    // The lock is taken only after the unmount, which can last a long time, so others can use the
    // cache meanwhile. The volume name was resolved beforehand because the mount point leads
    // nowhere now. With the drive root emptied, getFSProp asks Windows for the mount points and
    // does not show the old one.
    std::unique_lock<ReadersWriterLock> held(cacheLock_);
    if (std::shared_ptr<VolumeObject> cached = getVolumeFromDeviceName(volume))
        cached->setDriveRoot("");
    else
        LOG_INFO("unmountMntpt - getVolumeFromDeviceName failed for %s\n", volume);
    return 0;
}
