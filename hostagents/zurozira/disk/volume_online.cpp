// Bringing a volume online (through VDS: read-only cleared, a permanent dismount undone; else the volume device's
// online control) and taking one offline after its mount points are gone.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/vds_volume_mf.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <algorithm>
#include <mutex>

namespace {

// How long the opens wait for a volume device that is still arriving or still held.
constexpr int64_t kOnlineOpenSeconds = 10;
// Counted in whole seconds from a start that is rounded down, so the wait can end almost a second
// early: 15 may mean little more than 14.
constexpr int64_t kOfflineOpenSeconds = 15;
constexpr int64_t kOpenPauseMs = 250;
// A raw volume is read in whole sectors; 4096 bytes fit sectors of 512 as well as of 4096.
constexpr size_t kProbeBytes = 4096;

std::string withoutTrailingBackslashes(std::string path)
{
    // With a trailing backslash Windows opens the root folder of the volume, without it the volume
    // device, which the volume controls need. A path of backslashes alone becomes empty.
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

// Opens the device, trying again every 250 ms until the wall clock passes the start by `seconds`.
platform::HANDLE openVolumeRetrying(const std::string& path, uint32_t shareMode, uint32_t flags, int64_t seconds)
{
    const int64_t start = platform::unixSeconds();
    const std::wstring wide = platform::fromUtf8(path);
    for (;;) {
        platform::HANDLE volume = platform::createFileW(wide, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                        shareMode, platform::OPEN_EXISTING, flags);
        // The clock is looked at after the attempt, so the device is tried at least once. Every
        // error is retried alike, and callers read the last error of the final attempt to report
        // it.
        if (volume != platform::INVALID_HANDLE_VALUE || platform::unixSeconds() >= start + seconds)
            return volume;
        platform::sleepMs(kOpenPauseMs);
    }
}

// The symbolic name that a system error's text carries in brackets.
std::string symbolicName(const SystemError& error)
{
    const std::string& text = error.message();
    size_t open = text.find('[');
    // Without the check for npos, open + 1 would wrap to 0 and a lone "]" would be taken for the
    // end of a name. "Denied [ERR_X]" gives "ERR_X"; a text without a pair of brackets comes back
    // whole.
    size_t close = open == std::string::npos ? std::string::npos : text.find(']', open + 1);
    return close == std::string::npos ? text : text.substr(open + 1, close - open - 1);
}

} // namespace

// The flag `mounted` is touched only on the VDS way, and there only set to true, so the caller has
// to initialise it.
int OsdepVdsManager::onlineVolume(std::string volumeName, bool& mounted)
{
    if (isVdsInUse())
        return onlineVolumeVds(volumeName, mounted);

    const std::string path = withoutTrailingBackslashes(volumeName);
    // Sharing for reading and writing lets the open succeed while others have the volume open,
    // unlike the exclusive open in offlineVolume.
    platform::HANDLE volume = openVolumeRetrying(path, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                 platform::FILE_FLAG_BACKUP_SEMANTICS, kOnlineOpenSeconds);
    if (volume == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("onlineVolume - CreateFile failed for volume %s: %s\n", path, error);
        return -1;
    }
    std::vector<char> probe(kProbeBytes);
    uint32_t read = 0;
    // Reading before the online control shows what state the volume was in. It only chooses the
    // log text; a failed read does not fail the call.
    const bool probed = platform::readFile(volume, probe.data(), static_cast<uint32_t>(probe.size()), &read);
    // The error is kept at once, because the online control below may overwrite the last error.
    const SystemError probeError(probed ? 0 : static_cast<int32_t>(platform::getLastError()));
    int result = 0;
    // Sent even if the read succeeded; its outcome alone decides between 0 and -1 once the volume
    // is open.
    if (!platform::volumeOnline(volume)) {
        SystemError error;
        LOG_WARN("onlineVolume - IOCTL_VOLUME_ONLINE failed for volume %s: %s\n", path, error);
        result = -1;
    } else if (probed) {
        LOG_INFO("onlineVolume - Volume %s is already online\n", path);
    } else if (probeError.code() == static_cast<int32_t>(platform::ERROR_NOT_READY)) {
        LOG_INFO("onlineVolume - Succeeded for %s, changed from offline to online\n", path);
    } else {
        LOG_INFO("onlineVolume - Succeeded for %s, changed from [%s] to online\n", volumeName,
                 symbolicName(probeError));
    }
    platform::closeHandle(volume);
    return result;
}

int OsdepVdsManager::onlineVolumeVds(const std::string& volumeName, bool& mounted)
{
    VdsObjectId id = getVdsObjectIdFromName(volumeName);
    if (id == VdsObjectId{})
        return -1;
    platform::VdsId vdsId{};
    std::copy(id.begin(), id.end(), vdsId.begin());
    std::shared_ptr<platform::VdsVolume> volume;
    platform::HRESULT result;
    // From here `result` carries the chain: properties are read only if the object was found, and
    // flags are looked at only if the properties were read.
    result = callVdsService("onlineVolume",
                            [&] { return platform::vdsGetObject(vdsId, platform::VDS_OT_VOLUME, nullptr, &volume); });
    platform::VdsVolumeProp prop;
    if (result < 0) {
        LOG_WARN("onlineVolume - getVdsObject Volume failed: %s\n", vdsErrorName(result));
    } else if ((result = volume->getProperties(prop)) < 0) {
        LOG_WARN("onlineVolume - GetProperties for volume %s failed: %s\n", volumeName, vdsErrorName(result));
    } else {
        if (prop.flags & platform::VDS_VF_READONLY) {
            // Kept apart from `result`, so a volume whose read-only flag cannot be cleared still
            // goes on to the mount below.
            platform::HRESULT cleared = volume->clearFlags(platform::VDS_VF_READONLY);
            if (cleared != platform::S_OK && cleared != platform::VDS_E_NOT_SUPPORTED)
                LOG_INFO("onlineVolume - ClearFlags failed: %s (ignored)\n", vdsErrorName(cleared));
        }
        const uint32_t dismounted =
            platform::VDS_VF_PERMANENT_DISMOUNT_SUPPORTED | platform::VDS_VF_PERMANENTLY_DISMOUNTED;
        // Both bits have to be set. A volume that merely supports a permanent dismount is not
        // dismounted and needs no mount.
        if ((prop.flags & dismounted) == dismounted) {
            std::shared_ptr<platform::VdsVolumeMF> volumeMF;
            result = volume->queryVolumeMF(volumeMF);
            if (result == platform::E_NOINTERFACE) {
                LOG_INFO("onlineVolume - VolumeOnline Interface is not supported on this platform, ignoring the "
                         "failure\n");
            } else if (result < 0) {
                LOG_WARN("onlineVolume - QueryInterface VolumeMF failed: %s\n", vdsErrorName(result));
            } else if ((result = volumeMF->mount()) < 0) {
                LOG_WARN("onlineVolume - Failed to mount volume %s: %s\n", volumeName, vdsErrorName(result));
            } else {
                mounted = true;
            }
        }
    }
    // E_NOINTERFACE is negative as well and ends here, but counts as success; the enumeration is
    // skipped, as nothing was mounted.
    if (result < 0)
        return result == platform::E_NOINTERFACE ? 0 : -1;
    // Brings the cache up to date with the changed volume. A failure is only logged, since the
    // volume itself has been dealt with.
    int refreshed = reenumerate(false, true, true, true);
    if (refreshed != 0)
        LOG_WARN("onlineVolume - reenumerate failed: %s\n", vdsErrorName(refreshed));
    return 0;
}

// The steps build on each other: mount points removed, device opened exclusively, buffers flushed,
// file system dismounted, volume taken offline. The first failure ends the sequence with -1, and
// mount points already removed are not put back.
int OsdepVdsManager::offlineVolume(std::string volumeName)
{
    if (volumeName.empty())
        return -1;
    // Emptied mount folders go too. The current job's name lets its own mount points be deleted,
    // while those held by other jobs stay.
    int removed = deleteVolumeMountPoints(volumeName, true, job_hooks::currentJobName());
    if (removed < 0) {
        LOG_WARN("offlineVolume - deleteVolumeMountPoints for volume %s failed: %s\n", volumeName,
                 SystemError(removed));
        return -1;
    }
    std::string path = volumeName;
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    // Exclusive: whoever still holds the volume is given up to 15 s to let go of it.
    platform::HANDLE volume = openVolumeRetrying(path, 0, 0, kOfflineOpenSeconds);
    if (volume == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("offlineVolume - CreateFile failed for volume %s: %s\n", path, error);
        return -1;
    }
    int result = 0;
    // Flushing comes first so that cached writes reach the disk before the file system is
    // dismounted. Each later step runs only if the one before it succeeded.
    if (!platform::flushFileBuffers(volume)) {
        SystemError error;
        LOG_WARN("offlineVolume - FlushFileBuffers failed for volume %s: %s\n", path, error);
        result = -1;
    } else if (!platform::dismountVolume(volume)) {
        SystemError error;
        LOG_WARN("offlineVolume - FSCTL_DISMOUNT_VOLUME failed for volume %s: %s\n", path, error);
        result = -1;
    } else if (!platform::volumeOffline(volume)) {
        SystemError error;
        LOG_WARN("offlineVolume - IOCTL_VOLUME_OFFLINE failed for volume %s: %s\n", path, error);
        result = -1;
    }
    // Reached after success and after each failed step alike, so the exclusive handle never
    // outlives the call and others can open the volume again.
    platform::closeHandle(volume);
    // The enumeration waits until the handle is closed and runs only if VDS is in use. Its failure
    // leaves the result at 0, because the volume is already offline.
    if (result == 0 && isVdsInUse()) {
        int refreshed = reenumerate(false, true, true, true);
        if (refreshed != 0)
            LOG_WARN("offlineVolume - reenumerate failed: %s\n", vdsErrorName(refreshed));
    }
    return result;
}
