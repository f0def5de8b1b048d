// A staging disk that could boot: besides the copy of the Windows volume it gets a partition for the host's boot
// loader (system volume), laid out like the host's boot disk, through diskpart scripts; then the new partitions
// are found in the object cache. The staging disk is wiped only after it passed the check of a disk that may be
// re-initialised and is the LUN that the staging record names.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/diskpart_script.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "rux/common/utils/string_utils.h"

#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace {

// Prepares a single staging disk so that a copy of the host could start from it.
// fetchPartitionBootableVolume first decides whether the host keeps its boot files apart from
// Windows; if it does not, the work goes to fetchPartition. Otherwise it wipes and lays out the
// disk with one diskpart script, unless the disk is preformatted, and on MBR has
// checkSystemReservedPartition look at the small partition. findBootablePartitions then polls the
// object cache until the new volumes show up. The cache is shared state under cacheLock_, so disk
// details are copied out before the long steps begin.
constexpr int kMultidiskStagingVolume = 5238;
// A disk of exactly this size is refused as well, because the check uses >=. MBR stores sector
// numbers in 32 bits, and 2^32 sectors of 512 bytes make 2^41 bytes.
constexpr uint64_t kMbrLimit = 1ull << 41; // 2 TiB
// One first look and up to 50 retries. With 3 seconds after each failed pass, a search that finds
// nothing sleeps at least 153 seconds.
constexpr int kSearchPasses = 51;
constexpr int64_t kSearchPauseMs = 3000;
constexpr int64_t kRescanPauseMs = 1000;
constexpr int64_t kSettlePauseMs = 30000;
constexpr int32_t kGptStyle = 1;
const char* const kOperation = "fetchPartitionBootableVolume";

// Every command gets its own CRLF, the last one too, so that two results can be joined with +=
// without running two commands together.
std::string lines(std::initializer_list<std::string> commands)
{
    std::string script;
    for (const std::string& command : commands)
        script += command + "\r\n";
    return script;
}

} // namespace

// Returns 0 with volumeName set to the volume that receives the Windows copy,
// kMultidiskStagingVolume when the staging volume does not have exactly one disk, and -1 for its
// other failures. When fetchPartition does the work, its result is passed on. repartitioned tells
// the caller whether the disk's former layout was given up. staging is taken by value, so changes
// made to it here stay in this call.
int OsdepVdsManager::fetchPartitionBootableVolume(StagingVolumeDetails staging, const PartitionRequest& request,
                                                  std::string& volumeName,
                                                  std::vector<std::shared_ptr<AuxVolumeDetails>>& auxVolumes,
                                                  bool repartitionWhenMisaligned, bool& repartitioned, bool& secondFlag,
                                                  bool& thirdFlag, uint8_t unusedFlag, std::string jobName)
{
    const std::string systemVolume = getSystemVolume();
    const bool gptBoot = isGptBootDisk();
    // A GPT host may go on without a system volume name, since there the name only ends up in the
    // auxiliary record. An MBR host needs it to look up the size of the partition to imitate.
    if (systemVolume.empty() && !gptBoot) {
        LOG_WARN("fetchPartitionBootableVolume: Failed to find the system volume\n");
        return -1;
    }
    std::vector<StagingDiskDetails>& stagingDisks = staging.getStagingDisks();
    if (stagingDisks.size() != 1) {
        LOG_WARN("fetchPartitionBootableVolume: Found %u disks in staging volume while expecting 1 disk\n",
                 static_cast<uint32_t>(stagingDisks.size()));
        return kMultidiskStagingVolume;
    }
    const StagingDiskDetails stagingDisk = stagingDisks.front();
    const std::string deviceName = stagingDisk.getDiskName();
    uint64_t diskSize = 0;
    int32_t diskNumber = 0;
    std::string diskLun;
    {
        // The lock covers only the lookup. Size, number and LUN are copied out, so the cache is
        // free for others while diskpart runs and while the later rescans refill it.
        std::shared_lock<ReadersWriterLock> lock(cacheLock_);
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(deviceName);
        if (!disk) {
            LOG_WARN("fetchPartitionBootableVolume: getDiskFromDeviceName for %s failed\n", deviceName);
            return -1;
        }
        diskSize = disk->getSize();
        diskNumber = disk->getNumber();
        diskLun = disk->getLunId();
    }
    const std::string selectDisk = "Select Disk " + std::to_string(diskNumber);

    // Boot and system volume are the same, so one partition is enough and the ordinary
    // fetchPartition can make it. Only the active mark is added here.
    if (equalsNoCase(getBootVolume(), systemVolume)) {
        LOG_INFO("fetchPartitionBootableVolume: No saperate boot volume\n");
        int result = fetchPartition(staging, request, volumeName, repartitionWhenMisaligned, repartitioned, secondFlag,
                                    thirdFlag, unusedFlag, jobName);
        // A disk that was not laid out anew keeps its partition flags as they are. Otherwise
        // partition 1 is marked active, and the value returned in the end is still that of
        // fetchPartition.
        if (!repartitioned)
            return result;
        DiskPartRun run = runDiskPartScript(lines({selectDisk, "Select partition 1 ", "Active "}));
        if (!run.written) {
            LOG_WARN("fetchPartitionBootableVolume: failed to open a temp file %s\n", run.path);
            return -1;
        }
        if (!run.succeeded) {
            LOG_WARN("fetchPartitionBootableVolume - failed to mark the partition active on disk %s, error %d\n",
                     deviceName, run.exitCode);
            return -1;
        }
        return result;
    }

    secondFlag = false;
    // A disk recorded as preformatted (1) skips the wipe and the script, and the search below
    // starts from the layout it already has.
    repartitioned = stagingDisk.isPreformatted() != 1;
    const bool mbrLayout = !gptBoot;
    if (repartitioned) {
        // The disk is wiped: it must be the staging LUN the record names, and hold nothing of the host's own.
        if (diskLun.empty() || diskLun != stagingDisk.getStagingLun()) {
            LOG_WARN("fetchPartitionBootableVolume - refusing to clean disk %s: it is LUN %s, not the staging LUN %s\n",
                     deviceName, diskLun, stagingDisk.getStagingLun());
            return -1;
        }
        if (!mayWipeDisk(deviceName, kOperation))
            return -1;
        // Nothing is wiped yet: the script is only text until runDiskPartScript. The MBR checks
        // below can therefore still return and leave the disk as it was.
        std::string script = lines({selectDisk, "Clean "});
        // Converting to GPT can create a reserved partition by itself, so partition 1 is deleted
        // first and the order is then fixed: 128 MB reserved at 1 MB, 100 MB EFI in FAT32, and the
        // rest for data. diskpart counts size in megabytes but offset in kilobytes. The data
        // partition is not formatted here.
        if (!mbrLayout) {
            script += lines({"convert gpt", "select partition 1", "delete partition override",
                             "create partition msr size=128 offset=1024", "create partition efi size=100",
                             "format quick fs=fat32", "create partition primary", "online volume",
                             "attrib volume clear nodefaultdriveletter"});
        } else {
            if (diskSize >= kMbrLimit) {
                LOG_WARN("fetchPartitionBootableVolume: boot disk is MBR, but the staging disk size is more than "
                         "2TB(max MBR size)\n");
                return -1;
            }
            // Held to the end of this block, so it is released before the script runs.
            std::unique_lock<ReadersWriterLock> lock(cacheLock_);
            std::shared_ptr<VolumeObject> system = getVolumeFromPath(systemVolume);
            if (!system) {
                LOG_WARN("fetchPartitionBootableVolume - getVolumeFromPath failed to find system volume %s\n",
                         systemVolume);
                return -1;
            }
            // The new partition copies the length of the system volume's partition, which is only
            // a single number if the volume lies on exactly one.
            if (system->getPartitions().size() != 1) {
                LOG_WARN("fetchPartitionBootableVolume - found %d partition for system volume %s\n",
                         static_cast<int>(system->getPartitions().size()), systemVolume);
                return -1;
            }
            // Whole megabytes, rounded down unless the length is within a kilobyte of the next one.
            const uint64_t sizeMb = (static_cast<uint64_t>(system->getPartitions().front()->getLength()) + 1023) >> 20;
            // A system partition of 104,857,600 bytes gives size=100; one of 104,856,576 bytes, a
            // full kilobyte less, gives size=99. With noerr, diskpart carries on with the script
            // if the conversion fails. The second partition has no size and so takes the rest of
            // the disk.
            script +=
                lines({"convert MBR noerr", "create partition primary size=" + std::to_string(sizeMb) + " offset=1024",
                       "online volume", "format quick fs=ntfs label=\"System Reserved\"", "active",
                       "create partition primary", "online volume"});
        }
        DiskPartRun run = runDiskPartScript(script);
        if (!run.written) {
            LOG_WARN("fetchPartitionBootableVolume: failed to open a temp file %s\n", run.path);
            return -1;
        }
        if (!run.succeeded) {
            LOG_WARN("fetchPartitionBootableVolume - failed to lay out the bootable partitions on disk %s, error %d\n",
                     deviceName, run.exitCode);
            return -1;
        }
        // Only the MBR layout has the NTFS system partition whose free space needs checking.
        if (mbrLayout && checkSystemReservedPartition(deviceName, selectDisk) != 0)
            return -1;
    }
    return findBootablePartitions(deviceName, diskNumber, systemVolume, repartitioned, volumeName, auxVolumes);
}

// Looks whether the new system partition has enough room left and makes it again if not. 0 also
// covers the cases where nothing could be judged, such as a disk, volume or free space that cannot
// be found; -1 means that one of the repair scripts failed.
int OsdepVdsManager::checkSystemReservedPartition(const std::string& deviceName, const std::string& selectDisk)
{
    // The new partitions need time to appear as volumes. The cache is then refreshed before the
    // shared lock is taken, since the lookup below reads only the cache.
    platform::sleepMs(kSettlePauseMs);
    reenumerate(false, true, true, true);
    std::shared_lock<ReadersWriterLock> lock(cacheLock_);
    std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(deviceName);
    if (!disk || disk->getPartitions().empty())
        return 0;
    std::shared_ptr<VolumeObject> volume = disk->getPartitions().front()->getVolume().lock();
    if (!volume)
        return 0;
    uint64_t freeBytes = 0;
    const uint64_t size = volume->getSize();
    // At least three quarters must be free. On a partition of 104,857,600 bytes that is 78,643,200
    // bytes; with one byte less it is made again.
    if (queryVolumeFreeSpace(volume->getName(), freeBytes) != 0 || freeBytes >= size * 75 / 100)
        return 0;
    LOG_INFO("fetchPartitionBootableVolume - only %Q bytes free out of %Q on MBR system reserved partition\n",
             freeBytes, size);
    // Made again at 8 MB, then extended over the free space up to the data partition.
    DiskPartRun run = runDiskPartScript(lines({selectDisk, "Select partition 1", "delete partition override",
                                               "create partition primary size=8 offset=1024", "online volume",
                                               "format quick fs=ntfs label=\"System Reserved\"", "active"}));
    if (!run.written) {
        LOG_WARN("fetchPartitionBootableVolume: failed to open a temp file %s\n", run.path);
        return -1;
    }
    if (!run.succeeded) {
        LOG_WARN("fetchPartitionBootableVolume - failed to create 8MB partition on disk %s, error %d\n", deviceName,
                 run.exitCode);
        return -1;
    }
    platform::sleepMs(kSettlePauseMs);
    // Each diskpart run starts with nothing selected, so disk and partition are chosen again.
    // Without a size, extend takes the free space that follows directly: a partition that was 100
    // MB grows from 8 MB back to the start of the data partition.
    run = runDiskPartScript(lines({selectDisk, "Select partition 1", "extend"}));
    if (!run.written) {
        LOG_WARN("fetchPartitionBootableVolume: failed to open a temp file %s\n", run.path);
        return -1;
    }
    if (!run.succeeded) {
        LOG_WARN("fetchPartitionBootableVolume - failed to extend the system reserved partition on disk %s, error %d\n",
                 deviceName, run.exitCode);
        return -1;
    }
    return 0;
}

namespace {

// Compared byte for byte with the type in the drive layout, so the bytes must stay in the order in
// which the layout holds them.
constexpr uint8_t kEfiSystemType[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                        0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

// The offsets of the disk's EFI system partitions, read from its partition table.
std::set<int64_t> efiPartitionOffsets(const std::string& deviceName)
{
    // Start offsets are the key because the caller matches them against the partitions in the
    // cache. The set stays empty if the disk cannot be opened or its layout cannot be read.
    std::set<int64_t> offsets;
    platform::HANDLE disk = OsdepVdsManager::openDiskDevice(deviceName);
    if (disk == platform::INVALID_HANDLE_VALUE)
        return offsets;
    platform::DriveLayout layout;
    if (platform::getDriveLayoutEx(disk, layout))
        for (const auto& entry : layout.partitions)
            if (entry.style == platform::PARTITION_STYLE_GPT && std::memcmp(entry.gptType, kEfiSystemType, 16) == 0)
                offsets.insert(static_cast<int64_t>(entry.startingOffset));
    platform::closeHandle(disk);
    return offsets;
}

} // namespace

// Polls until the volume for the Windows copy exists, then returns 0 with volumeName set and the
// system partition added to auxVolumes. Problems within a pass are only logged, as the next pass
// may succeed; -1 comes after the last one.
int OsdepVdsManager::findBootablePartitions(const std::string& deviceName, int32_t diskNumber,
                                            const std::string& systemVolume, bool repartitioned,
                                            std::string& volumeName,
                                            std::vector<std::shared_ptr<AuxVolumeDetails>>& auxVolumes)
{
    // Lives across the passes: on MBR the system volume can appear one or more passes before the
    // data volume, and would otherwise be added to auxVolumes again each time.
    bool systemAppended = false;
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        LOG_INFO("fetchPartitionBootableVolume - searching partition in disk %s. retry %d\n", deviceName, pass);
        // If the disk was left alone, the cache may already know its partitions, so the first pass
        // looks without a rescan.
        if (repartitioned || pass > 0) {
            if (!isVdsInUse())
                platform::sleepMs(kRescanPauseMs);
            int result = reenumerate(pass == 0, true, true, true);
            if (result < 0)
                LOG_WARN("fetchPartitionBootableVolume - reenumerate Volume failed: %s\n", vdsErrorName(result));
        }
        {
            // This block ends the lock before onlineDisk and the pause further down.
            std::shared_lock<ReadersWriterLock> lock(cacheLock_);
            std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(deviceName);
            if (!disk) {
                LOG_INFO("fetchPartitionBootableVolume - failed to find the disk %s\n", deviceName);
            } else if (disk->getPartitions().empty()) {
                LOG_INFO("fetchPartitionBootableVolume - no partitions found on disk %s\n", deviceName);
            } else {
                const bool gpt = disk->getPartitionStyle() == kGptStyle;
                // The EFI system partition is a volume too, but never the one that receives the Windows volume: the
                // data partition is the first partition after it.
                const std::set<int64_t> efi = gpt ? efiPartitionOffsets(deviceName) : std::set<int64_t>();
                // Counts the partitions other than EFI system partitions. It goes up before the
                // volume is looked at, so a partition whose volume has not appeared yet still
                // keeps its place and the data partition remains number 2 on MBR.
                int position = 0;
                for (const auto& partition : disk->getPartitions()) {
                    if (efi.count(partition->getStartingOffset()))
                        continue;
                    ++position;
                    std::shared_ptr<VolumeObject> volume = partition->getVolume().lock();
                    if (!volume) {
                        LOG_WARN("fetchPartitionBootableVolume - failed to find volume associated with partition\n");
                        continue;
                    }
                    if (!gpt && position == 1) {
                        if (!systemAppended)
                            auxVolumes.push_back(
                                std::make_shared<AuxVolumeDetails>(systemVolume, volume->getName(), 1));
                        systemAppended = true;
                        LOG_INFO("fetchPartitionBootableVolume - found system volume %s\n", volume->getName());
                    } else if (!gpt && position == 2) {
                        volumeName = volume->getName();
                        LOG_INFO("fetchPartitionBootableVolume - found volume %s\n", volumeName);
                        return 0;
                    } else if (gpt && position == 1) {
                        // On GPT the auxiliary record carries the disk number as text instead of a
                        // volume name, for example "3" for disk 3, because the EFI partition was
                        // skipped and no volume was picked for it.
                        volumeName = volume->getName();
                        LOG_INFO("fetchPartitionBootableVolume - found volume %s\n", volumeName);
                        auxVolumes.push_back(
                            std::make_shared<AuxVolumeDetails>(systemVolume, std::to_string(diskNumber), 2));
                        return 0;
                    }
                }
            }
        }
        dumpVolumes();
        // An offline disk shows no volumes, so it is brought online before the next pass. A
        // failure here does not end the search.
        int online = onlineDisk(deviceName, true);
        if (online < 0)
            LOG_WARN("fetchPartitionBootableVolume - onlineDisk %s failed: %s\n", deviceName, vdsErrorName(online));
        platform::sleepMs(kSearchPauseMs);
    }
    return -1;
}
