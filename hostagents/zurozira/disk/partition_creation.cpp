// Partitioning a blank staging disk: the layout written with the disk's device controls (MBR, or GPT from 2 TiB),
// or by a diskpart script; then waiting for Windows to show the new volume. Both re-initialise the whole disk, so
// a disk is checked first: the appliance's LUNs alone may be wiped, never a disk that the host itself uses.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/disk_layout_writer.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/diskpart_script.h"
#include "hostagents/zurozira/disk/mount_path_rules.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <shared_mutex>

namespace {

constexpr uint64_t kGptThreshold = 1ull << 41;
constexpr uint64_t kFirstPartitionOffset = 1ull << 20;
constexpr uint64_t kSmallDisk = 0x400000000ull; // 16 GiB
constexpr uint64_t kSmallReserved = 32ull << 20;
constexpr uint64_t kReserved = 128ull << 20;
constexpr int kPollAttempts = 51;
constexpr int64_t kPollPauseMs = 3000;
// An MBR entry counts sectors in 32 bits: a partition on a larger disk ends where the MBR can still reach.
constexpr uint64_t kMbrReach = (1ull << 32) * 512;
// The GPT type of the Microsoft reserved partition in its on-disk bytes.
constexpr uint8_t kReservedPartitionType[16] = {0x16, 0xe3, 0xc9, 0xe3, 0x5c, 0x0b, 0xb8, 0x4d,
                                                0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae};

// Whether a volume may lie in the partition: anything but an unused entry, an extended container (its logical
// partitions are entries of their own) and the reserved partition. A dynamic disk's partitions count: its volumes
// lie inside them.
bool mayHoldAVolume(const platform::PartitionEntry& entry)
{
    if (entry.style == platform::PARTITION_STYLE_MBR)
        return entry.mbrType != 0 && entry.mbrType != 0x05 && entry.mbrType != 0x0f && entry.mbrType != 0x85;
    return std::memcmp(entry.gptType, kReservedPartitionType, 16) != 0;
}

int32_t hresultOf(const SystemError& error)
{
    return platform::hresultFromWin32(static_cast<uint32_t>(SystemError::normalizeErrorCode(error.code())));
}

struct DiskHandle {
    platform::HANDLE handle = platform::INVALID_HANDLE_VALUE;
    ~DiskHandle()
    {
        if (handle != platform::INVALID_HANDLE_VALUE)
            platform::closeHandle(handle);
    }
};

platform::DriveLayoutInformationEx mbrLayout(uint64_t size, uint32_t signature)
{
    platform::DriveLayoutInformationEx layout;
    layout.style = platform::PARTITION_STYLE_MBR;
    layout.partitionCount = 4;
    layout.signature = signature;
    layout.entries.resize(4);
    for (auto& entry : layout.entries)
        entry.rewritePartition = true;
    platform::PartitionInformationEx& data = layout.entries[0];
    data.style = platform::PARTITION_STYLE_MBR;
    data.startingOffset = kFirstPartitionOffset;
    // The last 33 sectors stay free, as a GPT keeps them, so that the disk can still be converted to GPT.
    data.partitionLength = std::min(size / 512 * 512 - platform::kGptBackupBytes, kMbrReach) - kFirstPartitionOffset;
    data.partitionNumber = 1;
    data.partitionType = 7;
    data.recognizedPartition = true;
    return layout;
}

platform::DriveLayoutInformationEx gptLayout(uint64_t size, const GUID& diskId, int32_t number)
{
    platform::DriveLayoutInformationEx layout;
    layout.style = platform::PARTITION_STYLE_GPT;
    layout.partitionCount = 2;
    layout.diskId = diskId;
    layout.startingUsableOffset = platform::kGptFirstUsableOffset;
    // The usable area ends before the backup table in the disk's last 33 sectors.
    const uint64_t usableEnd = size / 512 * 512 - platform::kGptBackupBytes;
    layout.usableLength = usableEnd - platform::kGptFirstUsableOffset;
    layout.maxPartitionCount = 128;
    layout.entries.resize(4);
    for (auto& entry : layout.entries)
        entry.rewritePartition = true;
    const uint64_t reserved = size < kSmallDisk ? kSmallReserved : kReserved;
    platform::PartitionInformationEx& msr = layout.entries[0];
    msr.style = platform::PARTITION_STYLE_GPT;
    msr.startingOffset = kFirstPartitionOffset;
    msr.partitionLength = reserved;
    msr.partitionNumber = 1;
    msr.gptType = platform::msftReservedPartitionGuid();
    msr.name = L"MSR" + std::to_wstring(number);
    platform::PartitionInformationEx& data = layout.entries[1];
    data.style = platform::PARTITION_STYLE_GPT;
    data.startingOffset = kFirstPartitionOffset + reserved;
    data.partitionLength = usableEnd - data.startingOffset;
    data.partitionNumber = 2;
    data.gptType = platform::basicDataPartitionGuid();
    data.name = L"Staging" + std::to_wstring(number);
    return layout;
}

} // namespace

bool OsdepVdsManager::mayWipeDisk(const std::string& diskName, const char* operation)
{
    DiskHandle disk;
    disk.handle = openDiskDevice(diskName);
    if (disk.handle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("%s - refusing to re-initialize disk %s: it cannot be opened: %s\n", operation, diskName, error);
        return false;
    }
    // Only a LUN of the appliance names itself on page 0x83; a disk without an identifier is not known to be one.
    std::string lunId;
    if (getLunUuid(diskName, disk.handle, lunId) != 0 || !isUsableLunId(lunId)) {
        LOG_WARN("%s - refusing to re-initialize disk %s: it reports no page 0x83 identifier\n", operation, diskName);
        return false;
    }
    // The disk's volumes: those the device controls place on it, and those the cache holds for it.
    std::set<std::string> onDisk;
    std::optional<uint32_t> number;
    {
        std::shared_lock<ReadersWriterLock> held(cacheLock_);
        std::shared_ptr<DiskObject> cachedDisk = getDiskFromDeviceName(diskName);
        if (!cachedDisk || cachedDisk->getNumber() < 0) {
            LOG_WARN("%s - refusing to re-initialize disk %s: it is not in the object cache\n", operation, diskName);
            return false;
        }
        number = static_cast<uint32_t>(cachedDisk->getNumber());
        for (const auto& partition : cachedDisk->getPartitions())
            if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock())
                onDisk.insert(volume->getName());
    }
    std::vector<std::wstring> volumes;
    if (!platform::listVolumeGuidPaths(volumes)) {
        SystemError error;
        LOG_WARN("%s - refusing to re-initialize disk %s: the volumes cannot be listed: %s\n", operation, diskName,
                 error);
        return false;
    }
    // Every volume of the host is placed before anything is decided: one that cannot be opened or placed may lie on
    // this disk, so it stops the wipe. One whose placement query is not supported (ERROR_INVALID_FUNCTION: a volume
    // on no disk answers so, and so may a volume whose driver cannot tell) is kept for the check below.
    std::vector<std::string> unplaced;
    std::vector<platform::DiskExtent> onThisDisk;
    for (const std::wstring& wideVolume : volumes) {
        const std::string volume = platform::toUtf8(wideVolume);
        std::wstring device = wideVolume;
        if (!device.empty() && device.back() == L'\\')
            device.pop_back();
        // No data access: asking where a volume lies never competes with the volume's holders.
        platform::HANDLE volumeHandle = platform::createFileW(
            device, 0, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        if (volumeHandle == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_WARN("%s - refusing to re-initialize disk %s: volume %s cannot be opened to place it: %s\n", operation,
                     diskName, volume, error);
            return false;
        }
        std::vector<platform::DiskExtent> extents;
        bool placed = platform::getVolumeDiskExtents(volumeHandle, extents);
        SystemError error;
        platform::closeHandle(volumeHandle);
        if (!placed) {
            if (error.code() != static_cast<int32_t>(platform::ERROR_INVALID_FUNCTION)) {
                LOG_WARN("%s - refusing to re-initialize disk %s: volume %s cannot be placed on its disks: %s\n",
                         operation, diskName, volume, error);
                return false;
            }
            unplaced.push_back(volume);
            continue;
        }
        for (const platform::DiskExtent& extent : extents) {
            if (extent.diskNumber == *number) {
                onThisDisk.push_back(extent);
                onDisk.insert(volume);
            }
        }
    }
    if (!unplaced.empty()) {
        // A volume that does not say where it lies is known to lie elsewhere only when the disk has no room for it:
        // every partition of the disk that may hold a volume is the start of a volume placed on it.
        platform::DriveLayout layout;
        if (!platform::getDriveLayoutEx(disk.handle, layout)) {
            SystemError error;
            LOG_WARN("%s - refusing to re-initialize disk %s: volume %s cannot be placed and the disk's partitions "
                     "cannot be read: %s\n",
                     operation, diskName, unplaced.front(), error);
            return false;
        }
        for (const platform::PartitionEntry& partition : layout.partitions) {
            if (!mayHoldAVolume(partition) ||
                std::any_of(onThisDisk.begin(), onThisDisk.end(), [&](const platform::DiskExtent& e) {
                    return e.startingOffset == partition.startingOffset;
                }))
                continue;
            LOG_WARN("%s - refusing to re-initialize disk %s: volume %s cannot be placed and may lie in its partition "
                     "%u at offset %Q\n",
                     operation, diskName, unplaced.front(), partition.number, partition.startingOffset);
            return false;
        }
    }
    const std::string bootVolume = getBootVolume();
    const std::string systemVolume = getSystemVolume();
    for (const std::string& volume : onDisk) {
        if (equalsNoCase(volume, bootVolume) || equalsNoCase(volume, systemVolume)) {
            LOG_WARN("%s - refusing to re-initialize disk %s: it holds the boot or system volume %s\n", operation,
                     diskName, volume);
            return false;
        }
        std::vector<std::string> mountPoints;
        if (getVolumeMountPoints(volume, mountPoints) != 0) {
            LOG_WARN("%s - refusing to re-initialize disk %s: the mount points of %s cannot be read\n", operation,
                     diskName, volume);
            return false;
        }
        for (const std::string& mountPoint : mountPoints) {
            if (!isWithinFolder(mountPoint, mountRoot_)) {
                LOG_WARN("%s - refusing to re-initialize disk %s: its volume %s is mounted at %s\n", operation,
                         diskName, volume, mountPoint);
                return false;
            }
        }
    }
    return true;
}

int OsdepVdsManager::createPartition(const std::string& diskName, int32_t style, std::string& volumeName)
{
    if (style == 1)
        return createPartitionDiskPart(diskName, style, volumeName);

    uint64_t size = 0;
    int32_t number = 0;
    {
        std::shared_lock<ReadersWriterLock> held(cacheLock_);
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
        if (!disk)
            return platform::E_FAIL;
        size = disk->getSize();
        number = disk->getNumber();
    }
    if (size >= kGptThreshold)
        style = 1;
    // Checked before the cache is held exclusively: the check reads the cache itself.
    if (!mayWipeDisk(diskName, "createPartition"))
        return platform::E_FAIL;

    {
        std::unique_lock<ReadersWriterLock> held(cacheLock_);
        DiskHandle disk;
        disk.handle = openDiskDevice(diskName);
        if (disk.handle == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_WARN("createPartition - failed to open Disk %s: %s\n", diskName, error);
            return hresultOf(error);
        }
        platform::CreateDiskRequest request;
        if (style == 1) {
            request.style = platform::PARTITION_STYLE_GPT;
            platform::HRESULT hr = platform::coCreateGuid(request.diskId);
            if (hr != 0) {
                SystemError error(hr);
                LOG_WARN("createPartition - failed to generate random GUID for disk: %s\n", error);
                return hr;
            }
            request.maxPartitionCount = 128;
        } else {
            request.style = platform::PARTITION_STYLE_MBR;
            request.signature = randomDiskSignature();
        }
        if (!platform::createDisk(disk.handle, request)) {
            if (request.style == platform::PARTITION_STYLE_GPT) {
                SystemError error;
                LOG_INFO("createPartition - IOCTL_DISK_CREATE_DISK(GPT) on %s failed %s. Trying with MBR\n", diskName,
                         error);
                style = 0;
                request.style = platform::PARTITION_STYLE_MBR;
                request.signature = randomDiskSignature();
            }
            if (request.style != platform::PARTITION_STYLE_MBR || !platform::createDisk(disk.handle, request)) {
                SystemError error;
                LOG_WARN("createPartition - IOCTL_DISK_CREATE_DISK style=%d on %s failed: %s\n", 0, diskName, error);
                return hresultOf(error);
            }
        }
        if (!platform::updateDiskProperties(disk.handle)) {
            SystemError error;
            LOG_WARN("createPartition - IOCTL_DISK_UPDATE_PROPERTIES on %s failed: %s\n", diskName, error);
            return hresultOf(error);
        }
        platform::DriveLayoutInformationEx layout = request.style == platform::PARTITION_STYLE_GPT
                                                        ? gptLayout(size, request.diskId, number)
                                                        : mbrLayout(size, request.signature);
        if (!platform::setDriveLayoutEx(disk.handle, layout)) {
            SystemError error;
            LOG_WARN("createPartition - IOCTL_DISK_SET_DRIVE_LAYOUT_EX on %s failed: %s\n", diskName, error);
            return hresultOf(error);
        }
        if (!platform::updateDiskProperties(disk.handle)) {
            SystemError error;
            LOG_WARN("createPartition - IOCTL_DISK_UPDATE_PROPERTIES(2) on %s failed: %s\n", diskName, error);
            return hresultOf(error);
        }
    }
    return waitForNewVolume("createPartition", diskName, false, volumeName);
}

int OsdepVdsManager::waitForNewVolume(const char* operation, const std::string& diskName, bool diskPartWay,
                                      std::string& volumeName)
{
    for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
        LOG_INFO("%s - searching partition in disk %s. retry %d\n", operation, diskName, attempt);
        // diskpart may have changed what the disk is; the device-control way leaves the disk as it was.
        int result = reenumerate(diskPartWay && attempt == 0, true, true, true);
        if (result != 0)
            LOG_WARN("%s - reenumerate Volume failed: %s\n", operation, vdsErrorName(result));
        {
            std::shared_lock<ReadersWriterLock> held(cacheLock_);
            std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
            if (!disk) {
                LOG_INFO("%s - failed to find the disk %s\n", operation, diskName);
            } else if (disk->getPartitions().empty()) {
                LOG_INFO("%s - no partitions found on disk %s\n", operation, diskName);
            } else {
                for (const auto& partition : disk->getPartitions()) {
                    if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock()) {
                        volumeName = volume->getName();
                        LOG_INFO("%s - found volume %s\n", operation, volumeName);
                        return 0;
                    }
                    LOG_WARN("%s - failed to find volume associated with partition\n", operation);
                    // After diskpart only the partition it made counts.
                    if (diskPartWay)
                        break;
                }
            }
        }
        dumpVolumes();
        int online = onlineDisk(diskName, true);
        if (online != 0)
            LOG_WARN("%s - onlineDisk %s failed: %s\n", operation, diskName, vdsErrorName(online));
        platform::sleepMs(kPollPauseMs);
    }
    return platform::E_FAIL;
}

int OsdepVdsManager::createPartitionDiskPart(const std::string& diskName, int32_t style, std::string& volumeName)
{
    int32_t number = 0;
    {
        std::shared_lock<ReadersWriterLock> held(cacheLock_);
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
        if (!disk) {
            LOG_WARN("createPartitionDiskPart: failed to find disk %s\n", diskName);
            return platform::E_FAIL;
        }
        number = disk->getNumber();
    }
    if (!mayWipeDisk(diskName, "createPartitionDiskPart"))
        return platform::E_FAIL;

    std::string script = "Select Disk " + std::to_string(number) + "\r\nClean \r\n" +
                         (style == 1 ? "convert gpt" : "convert mbr") + "\r\ncreate partition primary\r\n";
    if (isWindowsVersionAtLeast(0))
        script += "online volume\r\n";
    DiskPartRun run = runDiskPartScript(script);
    if (!run.written) {
        LOG_WARN("createPartitionDiskPart: failed to open a temp file %s\n", run.path);
        return platform::E_FAIL;
    }
    if (!run.succeeded) {
        LOG_WARN("createPartitionDiskPart - failed to create partition on disk %s, error %d\n", diskName, run.exitCode);
        LOG_WARN("diskpart script:\n====================\n%s\n====================\n", script);
        return platform::E_FAIL;
    }
    return waitForNewVolume("createPartitionDiskPart", diskName, true, volumeName);
}
