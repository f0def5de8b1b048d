/*
 * Finds device nodes whose hardware is gone and counts, logs or removes them. The thread's work is
 * a pair of functions: one turns the configured text into a mode number, the other takes that
 * number and walks the device classes. Mode 3 is a search first, and starts a second walk in mode
 * 2 when it meets an appliance disk. The counters live for a single walk, and the closing log line
 * reads them according to the mode.
 */
#include "hostagents/zurozira/disk/stale_device_cleanup.h"

#include "hostagents/platform/device_installation.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/stale_device_thread.h"

#include <string>
#include <strings.h>
#include <wctype.h>

namespace {

constexpr uint32_t kDeviceIdLength = 200;
// Must stay in upper case: isApplianceDiskId raises the letters of the device id alone and
// compares them with this text as it stands.
constexpr wchar_t kApplianceDiskPrefix[] = L"SCSI\\DISK&VEN_SCST_BIO&PROD_I-";

// The walk tells disk drives apart by comparing pointers, so the entries must be the platform
// constants themselves and not copies of their text.
const wchar_t* const kStaleDeviceClasses[] = {platform::kDiskDriveClass, platform::kVolumeClass,
                                              platform::kVolumeSnapshotClass};

// In a removing mode, counted holds the devices left in place, whether spared on purpose or failed
// to be removed. In the other modes it holds the stale devices seen.
struct WalkCounters {
    uint32_t counted = 0;
    uint32_t removed = 0;
};

// A node counts as stale when the configuration manager cannot find it as a live device. Any other
// error reads as not stale, so an unclear answer never leads to a removal.
bool isStale(platform::DEVINST devInst)
{
    uint32_t status = 0;
    uint32_t problem = 0;
    uint32_t result = platform::cmGetDevNodeStatus(&status, &problem, devInst, 0);
    return result == platform::CR_NO_SUCH_DEVINST || result == platform::CR_NO_SUCH_VALUE;
}

void removeDevice(platform::HDEVINFO set, const platform::SpDevInfoData& device, const std::wstring& id,
                  WalkCounters& counters)
{
    if (platform::setupDiCallClassInstaller(platform::DIF_REMOVE, set, &device)) {
        LOG_INFO("CleanStaleStorageKeys: Removed %W\n", id);
        ++counters.removed;
        return;
    }
    SystemError error;
    LOG_WARN("CleanStaleStorageKeys: Failed to remove %W: %s\n", id, error);
    ++counters.counted;
}

// One walk in the mode; true when mode 3 stopped it at a stale appliance disk.
bool walk(int mode, WalkCounters& counters)
{
    for (const wchar_t* deviceClass : kStaleDeviceClasses) {
        // No flags: devices that are not present are listed too.
        platform::HDEVINFO set = platform::setupDiGetClassDevsW(deviceClass, nullptr, nullptr, 0);
        // A class that cannot be listed is skipped, and the remaining classes are still walked.
        if (!set)
            continue;
        bool diskDrives = deviceClass == platform::kDiskDriveClass;
        platform::SpDevInfoData device;
        for (uint32_t index = 0; platform::setupDiEnumDeviceInfo(set, index, device); ++index) {
            if (!isStale(device.devInst))
                continue;
            wchar_t buffer[kDeviceIdLength] = {};
            // Without an id the device can be neither judged nor named in the log, so it is left
            // alone and not counted.
            if (platform::cmGetDeviceIdW(device.devInst, buffer, kDeviceIdLength, 0) != platform::CR_SUCCESS)
                continue;
            std::wstring id = buffer;
            switch (mode) {
            case 0: ++counters.counted; break;
            case 1:
                LOG_INFO("CleanStaleStorageKeys: %W can be removed\n", id);
                ++counters.counted;
                break;
            case 2:
                // The appliance prefix describes disks, so it protects foreign disk drives only.
                // Stale volumes and snapshots do not carry it and are removed in this mode
                // whatever their origin.
                if (diskDrives && !isApplianceDiskId(id)) {
                    LOG_INFO("CleanStaleStorageKeys: %W is currently stale but may not be leaked\n", id);
                    ++counters.counted;
                } else {
                    removeDevice(set, device, id, counters);
                }
                break;
            case 3:
                ++counters.counted;
                if (isApplianceDiskId(id)) {
                    // This return bypasses the release at the end of the class loop, so the device
                    // list has to be freed here too.
                    platform::setupDiDestroyDeviceInfoList(set);
                    return true;
                }
                break;
            case 4: removeDevice(set, device, id, counters); break;
            default: break;
            }
        }
        platform::setupDiDestroyDeviceInfoList(set);
    }
    return false;
}

} // namespace

bool isApplianceDiskId(const std::wstring& instanceId)
{
    // The length test comes first, so the loop below cannot read past the end of a short id.
    const size_t length = std::char_traits<wchar_t>::length(kApplianceDiskPrefix);
    if (instanceId.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (towupper(static_cast<wint_t>(instanceId[i])) != static_cast<wint_t>(kApplianceDiskPrefix[i]))
            return false;
    return true;
}

int StaleDeviceCleanup()
{
    std::string type = ConnectorConfig::instance()->getValue(kConfigStaleCheckType);
    // The position in this list is the mode number that walk and CleanStaleStorageKeys switch on.
    // Changing the order would change which setting removes devices; "cleanIfJov" must stay at
    // index 3.
    const char* const names[] = {"summary", "detail", "clean", "cleanIfJov", "cleanAll"};
    for (int mode = 0; mode < 5; ++mode)
        if (::strcasecmp(type.c_str(), names[mode]) == 0)
            return mode;
    // Falls back to counting, so a misspelt setting cannot remove anything.
    LOG_WARN("StaleDeviceCleanup: Invalid value for StaleCheckType: %s\n", type);
    return 0;
}

void CleanStaleStorageKeys(int mode)
{
    WalkCounters counters;
    bool applianceDiskFound = walk(mode, counters);
    switch (mode) {
    case 0:
    case 1: LOG_INFO("CleanStaleStorageKeys: %u stale storage devices could be removed\n", counters.counted); break;
    case 2:
        LOG_INFO("CleanStaleStorageKeys: Successfully removed %u stale storage devices and did not remove %u\n",
                 counters.removed, counters.counted);
        break;
    case 3:
        // The search stopped at the first appliance disk, so its count is incomplete and is not
        // reported. The call in mode 2 walks again from the start with fresh counters and logs its
        // own totals; mode 2 does not call back, so the nesting ends there.
        if (applianceDiskFound)
            CleanStaleStorageKeys(2);
        else if (counters.counted == 0)
            LOG_INFO("CleanStaleStorageKeys: No stale storage devices were found\n");
        else
            LOG_INFO("CleanStaleStorageKeys: %u stale storage devices could be removed, but no stale Jov devices "
                     "were found\n",
                     counters.counted);
        break;
    case 4: LOG_INFO("CleanStaleStorageKeys: Successfully removed %u stale storage devices\n", counters.removed); break;
    default: break;
    }
}

void installStaleDeviceCleanup() { setStaleDeviceWork({&StaleDeviceCleanup, &CleanStaleStorageKeys}); }
