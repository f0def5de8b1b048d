// What the disk manager believes and what the host reports, written into the log for support staff.
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <cstdio>

namespace {

// Logs disks, volumes and partitions from two sides, so that the cache can be compared with what
// Windows says. dumpObjectCache walks the cached maps, while dumpVolumes asks the host afresh and
// never looks at the cache. Both write a partition as disk:offset:length with the offset as a
// start key, so the same partition reads the same in either dump. Neither returns a result;
// problems end up in the log only.
std::string partitionText(const PartitionObject& partition)
{
    return std::to_string(static_cast<uint32_t>(partition.getDiskNumber())) + ":" +
           std::to_string(partition.getStartKey()) + ":" + std::to_string(partition.getLength());
}

} // namespace

// Takes no lock itself, so the maps must not change while it runs.
void OsdepVdsManager::dumpObjectCache()
{
    LOG_INFO("dumpObjectCache - Enter\n");
    for (const auto& [name, disk] : diskMap_) {
        const std::string vdsId = registryGuidText(*disk->getVdsId());
        // The partition style decides which identity the disk has: 1 is GPT with a disk GUID, 0 is
        // MBR with a signature, and anything else is logged as RAW without one.
        if (disk->getPartitionStyle() == 1)
            LOG_INFO("dumpObjectCache - Disk %s Index %d Uuid=%s VdsId=%s GPTId=%s\n", name, disk->getNumber(),
                     disk->getLunId(), vdsId, registryGuidText(disk->getGptDiskId()));
        else if (disk->getPartitionStyle() == 0)
            LOG_INFO("dumpObjectCache - Disk %s Index %d Uuid=%s VdsId=%s MBRSignature=0x%x\n", name, disk->getNumber(),
                     disk->getLunId(), vdsId, disk->getMbrSignature());
        else
            LOG_INFO("dumpObjectCache - Disk %s Index %d Uuid=%s VdsId=%s RAW\n", name, disk->getNumber(),
                     disk->getLunId(), vdsId);
        for (const auto& partition : disk->getPartitions()) {
            // The link to the volume is weak. If the volume is gone or was never attached, the
            // line is still written, with an empty name.
            std::shared_ptr<VolumeObject> volume = partition->getVolume().lock();
            LOG_INFO("dumpObjectCache - Partition(Disk:Offset:length)=%s Volume=%s\n", partitionText(*partition),
                     volume ? volume->getName() : std::string());
        }
    }
    // The same links from the volume's side. A partition listed under a disk but under no volume,
    // or the other way round, shows where the cache does not fit together.
    for (const auto& [name, volume] : volumeMap_) {
        LOG_INFO("dumpObjectCache - Volume %s vdsId=%s\n", name, registryGuidText(*volume->getVdsId()));
        for (const auto& partition : volume->getPartitions()) {
            std::shared_ptr<DiskObject> disk = partition->getDisk().lock();
            LOG_INFO("dumpObjectCache - Partition(Disk:Offset:length)=%s Disk=%s\n", partitionText(*partition),
                     disk ? disk->getName() : std::string());
        }
    }
}

// findBootablePartitions calls this after each pass without success, so the log shows which
// volumes Windows had at that moment.
void OsdepVdsManager::dumpVolumes()
{
    std::vector<std::wstring> names;
    if (!platform::listVolumeGuidPaths(names)) {
        SystemError error;
        LOG_INFO("dumpVolumes - FindFirstVolume failed %s\n", error);
        return;
    }
    for (const std::wstring& wideName : names) {
        const std::string name = platform::toUtf8(wideName);
        if (name.rfind("\\\\?\\", 0) != 0 || name.back() != '\\') {
            LOG_INFO("dumpVolumes - FindFirstVolume/FindNextVolume returned a bad path: %s\n", name);
            return;
        }
        // With the closing backslash, Windows would open the root folder of the file system
        // instead of the volume, and the extents could not be asked for.
        const std::string device = name.substr(0, name.size() - 1);
        platform::HANDLE volume =
            platform::createFileW(platform::fromUtf8(device), platform::GENERIC_READ,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        if (volume == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_INFO("dumpVolumes - failed to open volume %s: %s\n", device, error);
            continue;
        }
        std::vector<platform::DiskExtent> extents;
        if (platform::getVolumeDiskExtents(volume, extents)) {
            for (const platform::DiskExtent& extent : extents)
                LOG_INFO("dumpVolumes - %s\n",
                         "Volume " + name + " Partition(disk:offset:length)=" + std::to_string(extent.diskNumber) +
                             ":" + std::to_string(PartitionObject::startKeyOf(extent.startingOffset)) + ":" +
                             std::to_string(extent.length));
        } else {
            SystemError error;
            // Devices that do not support the request answer with this code, so it is not worth a
            // log line. The error is picked up before closeHandle, which could replace it.
            if (error.code() != static_cast<int32_t>(platform::ERROR_INVALID_FUNCTION))
                LOG_INFO("dumpVolumes - IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed for volume %s: %s\n", name, error);
        }
        platform::closeHandle(volume);
    }
}
