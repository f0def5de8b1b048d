// Which cached volume holds the boot loader (system volume) and which the operating system (boot volume), whether
// the host boots from a GPT disk, and whether the agent runs in the preinstallation environment.
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/common/bstr_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

#include <mutex>
#include <shared_mutex>

namespace {

constexpr int kSystemVolumeEnumerationRetries = 4;
constexpr int32_t kSystemVolumePartitionStyleMbr = 0;

} // namespace

std::string OsdepVdsManager::getBootVolume()
{
    std::shared_lock<ReadersWriterLock> lock(cacheLock_);
    for (const auto& [name, volume] : volumeMap_)
        if (volume->getBootVolume())
            return name;
    return {};
}

std::string OsdepVdsManager::getSystemVolume()
{
    std::shared_lock<ReadersWriterLock> lock(cacheLock_);
    for (const auto& [name, volume] : volumeMap_)
        if (volume->getSystemVolume())
            return name;

    // No volume is flagged: the volume of the lowest partition of disk 0, when that disk is MBR.
    std::shared_ptr<DiskObject> diskZero;
    for (const auto& [name, disk] : diskMap_) {
        if (disk->getNumber() == 0) {
            diskZero = disk;
            break;
        }
    }
    if (!diskZero || diskZero->getPartitionStyle() != kSystemVolumePartitionStyleMbr)
        return {};
    std::string answer;
    uint64_t limit = diskZero->getSize();
    for (const auto& partition : diskZero->getPartitions()) {
        uint64_t offset = static_cast<uint64_t>(partition->getStartingOffset());
        if (offset >= limit)
            continue;
        limit = offset;
        if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock())
            answer = volume->getName();
    }
    LOG_INFO("getSystemVolume: picking Disk 0 partition 0 as system volume\n");
    return answer;
}

bool OsdepVdsManager::isBootVolumePath(std::string path)
{
    if (path.empty())
        return false;
    // The boot volume is asked first under a shared hold; the lookup below may re-enumerate and needs it exclusive.
    std::string bootVolume = getBootVolume();
    if (equalsNoCase(path, bootVolume))
        return true;
    std::unique_lock<ReadersWriterLock> lock(cacheLock_);
    std::shared_ptr<VolumeObject> volume = getVolumeFromPath(path);
    return volume && equalsNoCase(volume->getName(), bootVolume);
}

int OsdepVdsManager::listFlaggedDisks(std::vector<std::string>& disks)
{
    std::shared_lock<ReadersWriterLock> lock(cacheLock_);
    for (const auto& [name, disk] : diskMap_)
        if (disk->getBootable())
            disks.push_back(name);
    return 0;
}

bool OsdepVdsManager::isBootDiskGPT()
{
    WmiRequestor requestor("root\\cimv2", "", "");
    if (!requestor.connect()) {
        LOG_WARN("isBootDiskGPT - Failed to connect to WMI namespace\n");
        return false;
    }
    std::shared_ptr<WmiEnumerator> enumerator =
        requestor.enumerateInstances("Win32_DiskPartition", kSystemVolumeEnumerationRetries);
    if (!enumerator)
        return false;
    while (std::shared_ptr<WmiInstance> partition = enumerator->next(platform::WBEM_INFINITE)) {
        if (!partition->getBoolProperty("BootPartition"))
            continue;
        // Only the first boot partition decides.
        std::string type;
        try {
            type = partition->getStringProperty("Type");
        } catch (const ComError&) {
            type.clear(); // a type that cannot be read is no type
        }
        return findNoCase(type, "GPT") != std::string::npos;
    }
    return false;
}

bool OsdepVdsManager::isWinPE()
{
    platform::HKEY key = nullptr;
    if (platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine,
                                L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE", 0, platform::KEY_READ,
                                &key) != 0)
        return false;
    platform::regCloseKey(key);
    return true;
}
