// Bringing whole disks online and writable or offline, telling whether a disk is online, and reading a changed
// disk's layout facts back into the cache.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/disk_device_controls.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>

namespace {

constexpr int32_t kDiskNotInitialized = static_cast<int32_t>(0x80042417); // VDS_E_DISK_NOT_INITIALIZED
// How long the Win32 way keeps trying to open a disk that is busy (another process holding it exclusively).
constexpr int64_t kOpenRetrySeconds = 10;
// With the ten seconds above this gives about 40 more attempts.
constexpr int64_t kOpenRetryPauseMs = 250;

std::string attributeText(uint64_t attributes)
{
    return std::string(attributes & platform::DISK_ATTRIBUTE_READ_ONLY ? "read-only" : "read-write") + " " +
           (attributes & platform::DISK_ATTRIBUTE_OFFLINE ? "offline" : "online");
}

// Makes a failed Win32 call negative, as callers test for < 0: access denied, 5, becomes
// 0x80070005.
int32_t hresultOf(const SystemError& error)
{
    return platform::hresultFromWin32(static_cast<uint32_t>(SystemError::normalizeErrorCode(error.code())));
}

// Seeded once from the tick count at start-up, as the signatures of one run must never share a seed.
std::atomic<uint32_t>& signatureCounter()
{
    static std::atomic<uint32_t> counter{static_cast<uint32_t>(platform::steadyMs())};
    return counter;
}

} // namespace

// Write access is asked for even when only reading, as changing the attributes needs it. On
// failure INVALID_HANDLE_VALUE comes back with the last error set; otherwise the caller must close
// the handle.
platform::HANDLE OsdepVdsManager::openDiskDevice(const std::string& path)
{
    return platform::createFileW(platform::fromUtf8(path), platform::GENERIC_READ | platform::GENERIC_WRITE,
                                 platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
}

// Gives 0 also when the disk was online already. A failure is negative: an HRESULT from the Win32
// way, -1 from the VDS way.
int OsdepVdsManager::onlineDisk(std::string diskName, bool reenumerateVolumes)
{
    if (!isVdsInUse())
        return setDiskStateWin32(diskName, true, reenumerateVolumes);
    return changeDiskStateVds(diskName, true, reenumerateVolumes);
}

int OsdepVdsManager::offlineDisk(std::string diskName, bool reenumerateVolumes)
{
    if (!isVdsInUse())
        return setDiskStateWin32(diskName, false, reenumerateVolumes) < 0 ? -1 : 0;
    return changeDiskStateVds(diskName, false, reenumerateVolumes);
}

// Changes the state through VDS and then refreshes the cached record. It can take cacheLock_ and
// the bus rescan lock on the way, so callers must hold neither.
int OsdepVdsManager::changeDiskStateVds(const std::string& diskName, bool online, bool reenumerateVolumes)
{
    const char* prefix = online ? "onlineDisk" : "offlineDisk";
    platform::HRESULT result = platform::E_FAIL;
    // A disk object that VDS reports deleted is looked up again after a reenumeration: at most four attempts.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Looked up anew on each attempt, as a reenumeration can give the disk another object ID.
        // An ID of zeros means that none is known and ends the call.
        VdsObjectId id = getVdsObjectIdFromName(diskName);
        if (id == VdsObjectId{})
            return -1;
        platform::VdsId vdsId{};
        std::copy(id.begin(), id.end(), vdsId.begin());
        std::shared_ptr<platform::VdsDisk> disk;
        result = callVdsService(prefix,
                                [&] { return platform::vdsGetObject(vdsId, platform::VDS_OT_DISK, &disk, nullptr); });
        if (result < 0) {
            LOG_WARN("%s - getVdsObject Disk failed: %s\n", prefix, vdsErrorName(result));
        } else if (online) {
            // Done before the status is looked at, so that clearing is tried on a disk already
            // online too.
            clearReadOnlyVds(*disk, prefix);
            platform::VdsDiskProp prop;
            // If the properties cannot be read, the change is tried all the same. A status other
            // than online or offline ends in -1.
            if (disk->getProperties(prop) >= 0) {
                if (prop.status == platform::VDS_DS_ONLINE) {
                    LOG_INFO("onlineDisk - Disk %s is already online\n", diskName);
                    return 0;
                }
                if (prop.status != platform::VDS_DS_OFFLINE) {
                    LOG_WARN("onlineDisk - Disk %s status %d\n", diskName, static_cast<int>(prop.status));
                    return -1;
                }
            }
            result = queryDiskOnline(*disk, prefix);
            if (result >= 0) {
                result = disk->online();
                if (result >= 0)
                    LOG_INFO("onlineDisk - Succeeded for disk %s\n", diskName);
                else if (result == platform::VDS_E_DISK_NOT_OFFLINE) // it came online meanwhile
                    LOG_INFO("onlineDisk - Disk %s is already online\n", diskName);
                else
                    LOG_WARN("onlineDisk - Failed to online disk %s: %s\n", diskName, vdsErrorName(result));
            }
        } else {
            platform::VdsDiskProp prop;
            if (disk->getProperties(prop) >= 0 && prop.status == platform::VDS_DS_OFFLINE) {
                // This does not return: the offline call below is still tried, and
                // VDS_E_DISK_NOT_ONLINE from it counts as success.
                LOG_INFO("offlineDisk - Disk %s is already offline\n", diskName);
                clearReadOnlyVds(*disk, prefix);
            }
            result = queryDiskOnline(*disk, prefix);
            if (result >= 0) {
                // Cleared before going offline, so that the disk comes back writable.
                clearReadOnlyVds(*disk, prefix);
                result = disk->offline();
                if (result >= 0 || result == platform::VDS_E_DISK_NOT_ONLINE)
                    LOG_INFO("offlineDisk - Succeeded\n");
                else
                    LOG_WARN("offlineDisk - Offline failed: %s\n", vdsErrorName(result));
            }
        }
        // Only a stale object is worth another attempt; success and other errors leave the loop.
        if (result != platform::VDS_E_OBJECT_DELETED && result != platform::VDS_E_OBJECT_NOT_FOUND)
            break;
        LOG_WARN("%s - Disk object is deleted/not found. reenumerate and retry once\n", prefix);
        // Leaves the volumes out. It runs after the fourth attempt too, and the stale-object error
        // then gives -1 below.
        int again = reenumerate(true, false, true, true);
        if (again < 0)
            LOG_WARN("%s - reenumerate Disk failed: %s\n", prefix, vdsErrorName(again));
    }
    // The state was there already, or cannot be changed on this platform: nothing changed, nothing to refresh.
    if (result == platform::E_NOINTERFACE ||
        result == (online ? platform::VDS_E_DISK_NOT_OFFLINE : platform::VDS_E_DISK_NOT_ONLINE))
        return 0;
    if (result < 0)
        return -1;
    LOG_INFO("%s - Refreshing Disk object for %s\n", prefix, diskName);
    // The state has changed by now, so a failed refresh is logged and the call still succeeds.
    int refreshed = refreshDisk(diskName, reenumerateVolumes);
    if (refreshed != 0)
        LOG_WARN("%s - refreshDisk %s failed: %s\n", prefix, diskName, vdsErrorName(refreshed));
    return 0;
}

// The failure is handed on as it is: E_NOINTERFACE makes changeDiskStateVds skip the change and,
// after its loop, return 0.
platform::HRESULT OsdepVdsManager::queryDiskOnline(platform::VdsDisk& disk, const char* prefix)
{
    platform::HRESULT hr = disk.queryDiskOnline();
    if (hr == platform::E_NOINTERFACE)
        LOG_INFO("%s - DiskOnline Interface is not supported on this platform, ignoring the failure\n", prefix);
    else if (hr < 0)
        LOG_WARN("%s - QueryInterface DiskOnline failed: %s\n", prefix, vdsErrorName(hr));
    return hr;
}

// A failure here does not stop the state change. Disks that do not support the call or are not
// initialized are expected and stay out of the log.
void OsdepVdsManager::clearReadOnlyVds(platform::VdsDisk& disk, const char* prefix)
{
    platform::HRESULT cleared = disk.clearFlags(platform::VDS_DF_READ_ONLY);
    if (cleared != 0 && cleared != platform::VDS_E_NOT_SUPPORTED && cleared != kDiskNotInitialized)
        LOG_WARN("%s - ClearFlags failed: %s (ignored)\n", prefix, vdsErrorName(cleared));
}

int OsdepVdsManager::onlineDiskNoFlag(std::string diskName)
{
    int result = onlineDisk(diskName, false);
    if (result < 0) {
        LOG_WARN("onlineDisk - onlineDisk failed: %s\n", vdsErrorName(result));
        return -1;
    }
    return 0;
}

// Works on the disk device directly, without VDS. The refresh at the end takes cacheLock_, so the
// caller must not hold it. A failure comes back as a negative HRESULT.
int OsdepVdsManager::setDiskStateWin32(const std::string& diskName, bool online, bool reenumerateVolumes)
{
    const char* prefix = online ? "onlineDisk" : "offlineDisk";
    const int64_t start = platform::unixSeconds();
    platform::HANDLE disk = openDiskDevice(diskName);
    // Any open error is retried, not only a sharing violation, so a disk that does not exist costs
    // the full wait too.
    while (disk == platform::INVALID_HANDLE_VALUE && platform::unixSeconds() < start + kOpenRetrySeconds) {
        platform::sleepMs(kOpenRetryPauseMs);
        disk = openDiskDevice(diskName);
    }
    if (disk == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("%s - CreateFile failed for disk %s: %s\n", prefix, diskName, error);
        return hresultOf(error);
    }
    uint64_t attributes = 0;
    std::string oldState;
    if (platform::getDiskAttributes(disk, attributes)) {
        oldState = attributeText(attributes);
    } else {
        SystemError error;
        LOG_WARN("%s - IOCTL_DISK_GET_DISK_ATTRIBUTES failed for disk %s: %s\n", prefix, diskName, error);
        attributes = 0;
        oldState = "<" + error.message() + ">";
    }
    // Online here means writable as well: a disk with only the read-only bit set goes on to be
    // changed.
    if (online && attributes == 0) {
        LOG_INFO("%s - Disk %s is already online\n", prefix, diskName);
        platform::closeHandle(disk);
        return 0;
    }
    const uint64_t wanted = online ? 0 : platform::DISK_ATTRIBUTE_OFFLINE | platform::DISK_ATTRIBUTE_READ_ONLY;
    // Both bits must be set already; a disk that is offline but writable is still made read-only.
    if (!online && attributes == wanted) {
        LOG_INFO("%s - Disk %s is already offline\n", prefix, diskName);
        platform::closeHandle(disk);
        return 0;
    }
    // The last argument limits the change to these two bits: with wanted 0 both are cleared, and
    // other attributes keep their value.
    if (!platform::setDiskAttributes(disk, true, wanted,
                                     platform::DISK_ATTRIBUTE_OFFLINE | platform::DISK_ATTRIBUTE_READ_ONLY)) {
        // Taken before closeHandle, which could overwrite the thread's last error.
        SystemError error;
        LOG_WARN("%s - IOCTL_DISK_SET_DISK_ATTRIBUTES failed for disk %s: %s\n", prefix, diskName, error);
        platform::closeHandle(disk);
        return hresultOf(error);
    }
    platform::closeHandle(disk);
    LOG_INFO("%s - Succeeded for %s, changed from %s to %s\n", prefix, diskName, oldState, attributeText(wanted));
    LOG_INFO("%s - Refreshing Disk object for %s\n", prefix, diskName);
    int refreshed = refreshDisk(diskName, reenumerateVolumes);
    if (refreshed < 0)
        LOG_WARN("%s - refreshDisk %s failed: %s\n", prefix, diskName, vdsErrorName(refreshed));
    return 0;
}

// A disk that is unknown or cannot be queried counts as not online. VDS judges by status alone,
// while the Win32 way also wants the disk writable.
bool OsdepVdsManager::isDiskOnline(const std::string& diskName)
{
    if (!isVdsInUse())
        return isDiskOnlineWin32(diskName, platform::INVALID_HANDLE_VALUE);
    VdsObjectId id = getVdsObjectIdFromName(diskName);
    if (id == VdsObjectId{})
        return false;
    platform::VdsId vdsId{};
    std::copy(id.begin(), id.end(), vdsId.begin());
    std::shared_ptr<platform::VdsDisk> disk;
    platform::HRESULT hr;
    hr = callVdsService("isDiskOnline",
                        [&] { return platform::vdsGetObject(vdsId, platform::VDS_OT_DISK, &disk, nullptr); });
    if (hr < 0) {
        LOG_WARN("isDiskOnline - getVdsObject Disk failed: %s\n", vdsErrorName(hr));
        return false;
    }
    platform::VdsDiskProp prop;
    return disk->getProperties(prop) >= 0 && prop.status == platform::VDS_DS_ONLINE;
}

// A valid handle is borrowed and stays open, which spares getDriveLayout a second open; otherwise
// the disk is opened and closed here.
bool OsdepVdsManager::isDiskOnlineWin32(const std::string& diskName, platform::HANDLE handle)
{
    platform::HANDLE disk = handle;
    bool opened = false;
    if (disk == platform::INVALID_HANDLE_VALUE || disk == nullptr) {
        disk = openDiskDevice(diskName);
        if (disk == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_WARN("isDiskOnlineWin32 - failed to open disk %s: %s\n", diskName, error);
            return false;
        }
        opened = true;
    }
    uint64_t attributes = 0;
    bool read = platform::getDiskAttributes(disk, attributes);
    if (!read) {
        SystemError error;
        LOG_WARN("isDiskOnlineWin32 - IOCTL_DISK_GET_DISK_ATTRIBUTES failed for disk %s: %s\n", diskName, error);
    }
    if (opened)
        platform::closeHandle(disk);
    return read && (attributes & (platform::DISK_ATTRIBUTE_OFFLINE | platform::DISK_ATTRIBUTE_READ_ONLY)) == 0;
}

// Checks that the disk is cached, reads the device without the lock so that slow I/O holds up no
// reader, then stores the facts. Callers must not hold cacheLock_, which is taken here more than
// once.
int OsdepVdsManager::refreshDisk(const std::string& diskName, bool reenumerateVolumes)
{
    // Defaults for facts the disk lacks: an MBR disk leaves the GPT ID at zeros and a GPT disk the
    // signature at 0, which clears stale values in the record.
    int32_t style = 2;
    uint32_t signature = 0;
    VdsObjectId gptId{};
    bool system = false;
    int32_t status = 0;
    bool dynamic = false;
    {
        std::shared_lock<ReadersWriterLock> held(cacheLock_);
        if (!getDiskFromDeviceName(diskName))
            return platform::E_FAIL;
    }
    if (getDriveLayout(diskName, platform::INVALID_HANDLE_VALUE, style, signature, gptId, system, status, dynamic) != 0)
        return platform::E_FAIL;
    {
        // The record is changed under the cache lock, so that readers never see half of a refresh.
        std::unique_lock<ReadersWriterLock> held(cacheLock_);
        // Looked up again, because a reenumeration may have replaced or dropped the disk while no
        // lock was held.
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
        if (!disk)
            return platform::E_FAIL;
        disk->setPartitionStyle(style);
        disk->setMbrSignature(signature);
        disk->setGptDiskId(gptId);
        // Only set here, not cleared: a disk once marked bootable keeps the mark through a
        // refresh.
        if (system)
            disk->setBootable(true);
        disk->setStatus(status);
        disk->setDynamic(dynamic);
    }
    // The exclusive hold ended with the block above; reenumerate takes the same lock and would
    // otherwise wait for its own caller. Its result does not change the return value.
    if (reenumerateVolumes)
        reenumerate(false, true, true, true);
    return 0;
}

// The same seed gives the same signature, so each call counts the shared seed up, and threads
// calling at once get different seeds. The result can be 0 or already in use;
// setUniqueDiskSignature then draws again.
uint32_t OsdepVdsManager::randomDiskSignature()
{
    std::mt19937 engine(++signatureCounter());
    std::uniform_int_distribution<uint32_t> byte(0, 255);
    uint32_t signature = 0;
    // The first byte drawn is the lowest: 11, 22, 33, 44 in hex give 0x44332211.
    for (int i = 0; i < 4; ++i)
        signature |= byte(engine) << (8 * i);
    return signature;
}
