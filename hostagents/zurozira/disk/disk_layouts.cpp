// Disk identifiers and partition tables: the layout facts of a disk, the questions the cluster side asks about
// identifiers (which must be unique on the host for Windows to tell copies of a disk apart), and a new identifier
// for a disk that copies another.
#include "hostagents/platform/boot_sector.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/cluster/cluster_disks.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/partition_object.h"
#include "hostagents/zurozira/disk/volume_object.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <cstring>
#include <shared_mutex>

namespace {

// GPT partition types in their on-disk bytes.
constexpr uint8_t kEfiSystemPartition[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                             0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
constexpr uint8_t kLdmMetadataPartition[16] = {0xaa, 0xc8, 0x08, 0x58, 0x8f, 0x7e, 0xe0, 0x42,
                                               0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3};

// How much of a disk's start tells whether a file system was written straight onto it: the boot sector, and the
// ext superblock that follows 1024 bytes in.
constexpr size_t kFileSystemSignatureBytes = 2048;

// NTFS, FAT and exFAT name themselves in the boot sector; ext2/3/4 by the magic 0xEF53 at 56 of the superblock.
bool holdsFileSystemSignature(const uint8_t (&start)[kFileSystemSignatureBytes])
{
    platform::BootSectorFacts facts;
    return platform::readBootSector(start, facts) || (start[1024 + 56] == 0x53 && start[1024 + 57] == 0xEF);
}

} // namespace

int OsdepVdsManager::getDriveLayout(const std::string& path, platform::HANDLE handle, int32_t& partitionStyle,
                                    uint32_t& mbrSignature, VdsObjectId& gptDiskId, bool& systemPartition,
                                    int32_t& status, bool& dynamic)
{
    systemPartition = false;
    status = 0;
    dynamic = false;
    platform::HANDLE disk = handle;
    bool opened = false;
    if (disk == platform::INVALID_HANDLE_VALUE || disk == nullptr) {
        disk = openDiskDevice(path);
        if (disk == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_WARN("getDriveLayout - failed to open disk %s Error code %s\n", path, error);
            return -1;
        }
        opened = true;
    }
    status = isDiskOnlineWin32(path, disk) ? 1 : 4;
    platform::DriveLayout layout;
    bool read = platform::getDriveLayoutEx(disk, layout);
    if (opened)
        platform::closeHandle(disk);
    if (!read)
        return -1;
    partitionStyle = static_cast<int32_t>(layout.style);
    if (layout.style == platform::PARTITION_STYLE_MBR)
        mbrSignature = static_cast<uint32_t>(platform::loadLe(layout.mbrSignature, 4));
    else if (layout.style == platform::PARTITION_STYLE_GPT)
        std::memcpy(gptDiskId.data(), layout.gptDiskId, 16);
    for (const platform::PartitionEntry& entry : layout.partitions) {
        if (entry.style == platform::PARTITION_STYLE_MBR) {
            systemPartition = systemPartition || entry.bootIndicator;
            dynamic = dynamic || entry.mbrType == platform::PARTITION_LDM;
        } else if (entry.style == platform::PARTITION_STYLE_GPT) {
            systemPartition = systemPartition || std::memcmp(entry.gptType, kEfiSystemPartition, 16) == 0;
            dynamic = dynamic || std::memcmp(entry.gptType, platform::kLdmDataPartitionGuid, 16) == 0 ||
                      std::memcmp(entry.gptType, kLdmMetadataPartition, 16) == 0;
        }
    }
    return 0;
}

bool OsdepVdsManager::diskHoldsData(const std::string& diskName)
{
    {
        std::shared_lock<ReadersWriterLock> held(cacheLock_);
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
        if (!disk)
            return true;
        if (disk->getBootable() || disk->getDynamic() || !disk->getPartitions().empty())
            return true;
        // A volume enumerated before its disk was is not among the disk's partitions: its extents name the disk.
        for (const auto& [name, volume] : volumeMap_)
            for (const std::shared_ptr<PartitionObject>& extent : volume->getPartitions())
                if (extent && extent->getDiskNumber() == disk->getNumber()) {
                    LOG_INFO("diskHoldsData - disk %s holds the volume %s\n", diskName, name);
                    return true;
                }
    }
    // A partition whose volume was never enumerated (no file system this host reads, or one not mounted) is only
    // seen in the table itself, and a file system written straight onto the disk only in its first sectors.
    platform::HANDLE disk = openDiskDevice(diskName);
    if (disk == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("diskHoldsData - failed to open disk %s, it is taken to hold data: %s\n", diskName, error);
        return true;
    }
    platform::DriveLayout layout;
    std::string reason;
    const bool read = platform::getDriveLayoutEx(disk, layout, &reason);
    uint8_t start[kFileSystemSignatureBytes] = {};
    uint32_t got = 0;
    const bool readStart = platform::readFileAt(disk, start, sizeof start, 0, &got) && got == sizeof start;
    SystemError startError;
    platform::closeHandle(disk);
    if (!read) {
        LOG_WARN("diskHoldsData - the partition table of disk %s cannot be read, it is taken to hold data: %s\n",
                 diskName, reason);
        return true;
    }
    if (!layout.partitions.empty())
        return true;
    if (!readStart) {
        LOG_WARN("diskHoldsData - the first sectors of disk %s cannot be read, it is taken to hold data: %s\n",
                 diskName, startError);
        return true;
    }
    if (holdsFileSystemSignature(start)) {
        LOG_INFO("diskHoldsData - disk %s holds a file system without a partition table\n", diskName);
        return true;
    }
    return false;
}

int OsdepVdsManager::findEfiSystemPartition(const std::string& diskName, uint32_t& partitionNumber)
{
    platform::HANDLE disk = openDiskDevice(diskName);
    if (disk == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("findEfiSystemPartition - failed to open disk %s Error code %s\n", diskName, error);
        return -1;
    }
    platform::DriveLayout layout;
    std::string reason;
    bool read = platform::getDriveLayoutEx(disk, layout, &reason);
    platform::closeHandle(disk);
    if (!read) {
        LOG_WARN("findEfiSystemPartition - failed to read the partition table of disk %s: %s\n", diskName, reason);
        return -1;
    }
    for (const platform::PartitionEntry& entry : layout.partitions) {
        if (entry.style == platform::PARTITION_STYLE_GPT && std::memcmp(entry.gptType, kEfiSystemPartition, 16) == 0) {
            partitionNumber = entry.number;
            return 0;
        }
    }
    LOG_WARN("findEfiSystemPartition - disk %s has no EFI system partition\n", diskName);
    return -1;
}

int OsdepVdsManager::getLunLayoutInformation(std::string diskName, int32_t& partitionStyle, uint32_t& mbrSignature,
                                             std::string& gptDiskId)
{
    std::shared_lock<ReadersWriterLock> held(cacheLock_);
    for (const auto& [name, disk] : diskMap_) {
        if (!equalsNoCase(name, diskName))
            continue;
        partitionStyle = disk->getPartitionStyle();
        mbrSignature = disk->getMbrSignature();
        if (partitionStyle == 1)
            gptDiskId = registryGuidText(disk->getGptDiskId());
        return 0;
    }
    return -1;
}

bool OsdepVdsManager::isDriveLayoutIdUnique(std::string diskName)
{
    bool unique = true;
    std::vector<std::string> cachedNames;
    {
        // One shared hold for the whole check: taking the lock again inside it (as a layout lookup of the cluster
        // side does) blocks behind a waiting writer that waits for this very hold.
        std::shared_lock<ReadersWriterLock> held(cacheLock_);
        int32_t style = 2;
        uint32_t signature = 0;
        VdsObjectId gptId{};
        std::string lunId;
        if (std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName)) {
            style = disk->getPartitionStyle();
            signature = disk->getMbrSignature();
            gptId = disk->getGptDiskId();
            lunId = disk->getLunId();
        }
        for (const auto& [name, disk] : diskMap_) {
            cachedNames.push_back(name);
            // Another path to the same LUN is no clash; only an identifier that names one LUN can tell that.
            bool sameLun = isUsableLunId(lunId) && equalsNoCase(disk->getLunId(), lunId);
            if (equalsNoCase(name, diskName) || sameLun || disk->getPartitionStyle() != style)
                continue;
            if ((style == 0 && disk->getMbrSignature() == signature) ||
                (style == 1 && disk->getGptDiskId() == gptId)) {
                LOG_WARN("isDriveLayoutIdUnique - found unrelated disk %s with same signature as %s\n", name,
                         diskName);
                unique = false;
            }
        }
        if (!unique)
            dumpObjectCache();
    }
    // What the cluster knows of every disk, for the log; read once the cache's lock is let go.
    if (!unique)
        for (const std::string& name : cachedNames) {
            DiskResourceDetails details;
            getDiskResourceDetails(name, details);
        }
    return unique;
}

int OsdepVdsManager::setUniqueDiskSignature(std::string diskName)
{
    uint32_t number = 0;
    int32_t style = 2;
    uint32_t oldSignature = 0;
    uint32_t newSignature = 0;
    std::string newGuid;
    {
        std::shared_lock<ReadersWriterLock> held(cacheLock_);
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
        if (!disk || disk->getNumber() < 0)
            return -1;
        number = static_cast<uint32_t>(disk->getNumber());
        oldSignature = disk->getMbrSignature();
        style = disk->getPartitionStyle();
        if (style == 0) {
            auto taken = [this](uint32_t candidate) {
                for (const auto& [name, other] : diskMap_)
                    if (other->getMbrSignature() == candidate)
                        return true;
                return false;
            };
            do
                newSignature = randomDiskSignature();
            while (newSignature == 0 || taken(newSignature));
        } else if (style == 1) {
            GUID guid{};
            platform::HRESULT hr = platform::coCreateGuid(guid);
            if (hr != 0) {
                SystemError error(hr);
                LOG_WARN("setUniqueDiskSignature - failed to generate random GUID for disk %s, Error %s\n", diskName,
                         error);
                return -1;
            }
            char text[40];
            std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                          guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                          guid.Data4[5], guid.Data4[6], guid.Data4[7]);
            newGuid = text;
        } else {
            return -1;
        }
    }

    char script[100];
    if (style == 0) {
        std::snprintf(script, sizeof script, "Select disk %u\nuniqueid disk id=%08X\n", number, newSignature);
        LOG_INFO("setUniqueDiskSignature - changing signature of %s from %X to %X\n", diskName, oldSignature,
                 newSignature);
    } else {
        std::snprintf(script, sizeof script, "Select disk %u\nuniqueid disk id=%s\n", number, newGuid.c_str());
        LOG_INFO("setUniqueDiskSignature - changing signature of GPT disk %s to %s\n", diskName, newGuid);
    }
    // The script goes into a folder of the agent's own, under a random name, created exclusively and readable by
    // the agent alone: another local user could otherwise plant or swap the commands diskpart runs as SYSTEM.
    std::wstring path;
    platform::HANDLE file = platform::createPrivateTempFile(
        platform::fromUtf8(InstallationPaths::instance()->tmpDataPath("diskpart")), L".txt", path);
    bool written = file != platform::INVALID_HANDLE_VALUE;
    if (!written) {
        SystemError error;
        LOG_WARN("setUniqueDiskSignature - cannot create the diskpart script for %s: %s\n", diskName, error);
        return -1;
    }
    uint32_t count = 0;
    written = platform::writeFile(file, script, static_cast<uint32_t>(std::strlen(script)), &count);
    SystemError writeError;
    platform::closeHandle(file);
    const std::string scriptPath = platform::toUtf8(path);
    if (!written) {
        LOG_WARN("setUniqueDiskSignature - cannot write the diskpart script for %s: %s\n", diskName, writeError);
        platform::deleteFileW(path);
        return -1;
    }

    ChildProcessRunner diskpart(ChildArgumentVector{{"diskpart", "/s", scriptPath}});
    int status = diskpart.run(300);
    platform::deleteFileW(path);
    if (status == ChildProcessRunner::kExited && diskpart.exitCode == 0) {
        refreshDisk(diskName, false);
        return 0;
    }
    LOG_WARN("setUniqueDiskSignature - changing signature of %s failed, error %d\n", diskName, diskpart.exitCode);
    return -1;
}
