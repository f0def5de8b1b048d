// Two WMI questions about room on volumes: the free bytes of a volume, and the extra room a staging copy of the
// boot volume needs for a page file.
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr int kFreeSpaceEnumerationRetries = 4;
constexpr uint64_t kPageFileFactor = 3;

} // namespace

int OsdepVdsManager::queryVolumeFreeSpace(std::string volumeName, uint64_t& freeBytes)
{
    // Never a failure: callers take 0 free bytes as a full volume.
    freeBytes = 0;
    WmiRequestor requestor("root\\cimv2", "", "");
    if (!requestor.connect())
        return 0;
    std::shared_ptr<WmiEnumerator> volumes = requestor.enumerateInstances("Win32_Volume", kFreeSpaceEnumerationRetries);
    if (!volumes)
        return 0;
    while (std::shared_ptr<WmiInstance> volume = volumes->next(platform::WBEM_INFINITE)) {
        if (!equalsNoCase(volume->getStringProperty("DeviceID"), volumeName))
            continue;
        uint64_t free = 0;
        if (volume->readUInt64Property("FreeSpace", free))
            freeBytes = free;
        break;
    }
    return 0;
}

int OsdepVdsManager::getAdditionalPageFileSpace(uint64_t& extraBytes)
{
    WmiRequestor requestor("root\\cimv2", "", "");
    if (!requestor.connect()) {
        LOG_WARN("getAdditionalPageFileSpace - Failed to connect to WMI namespace. PageFile information cannot be "
                 "retrieved\n");
        return -1;
    }
    const std::string bootVolume = getBootVolume();
    if (std::shared_ptr<WmiEnumerator> pageFiles =
            requestor.enumerateInstances("Win32_PageFileSetting", kFreeSpaceEnumerationRetries)) {
        while (std::shared_ptr<WmiInstance> pageFile = pageFiles->next(platform::WBEM_INFINITE)) {
            std::string volume;
            if (getVolumeForFile(pageFile->getStringProperty("Name"), volume) == 0 &&
                equalsNoCase(volume, bootVolume)) {
                // The boot volume holds a page file already: its copy needs no more room than the volume has.
                extraBytes = 0;
                return 0;
            }
        }
    }
    std::shared_ptr<WmiEnumerator> modules =
        requestor.enumerateInstances("Win32_PhysicalMemory", kFreeSpaceEnumerationRetries);
    if (!modules)
        return -1;
    while (std::shared_ptr<WmiInstance> module = modules->next(platform::WBEM_INFINITE)) {
        uint64_t capacity = 0;
        if (!module->readUInt64Property("Capacity", capacity))
            continue;
        // Sized from the first module alone, as the page file of a staged boot volume has always been sized.
        extraBytes = kPageFileFactor * capacity;
        LOG_WARN("getAdditionalPageFileSpace - pfSize %Q ullRamCapacity %Q\n", extraBytes, capacity);
        return 0;
    }
    return -1;
}
