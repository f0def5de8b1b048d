#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/fibre_channel.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

constexpr unsigned kStaleDevicePassIntervalMs = 5 * 60 * 1000;

std::mutex workMutex;
StaleDeviceWork installedWork;
std::atomic<OsdepVdsManager*> installedManager{nullptr};

} // namespace

int OsdepVdsManager::initialize()
{
    if (std::optional<uint32_t> fault = platform::injectedFault("OsdepVdsManager::initialize"))
        return static_cast<int>(*fault);
    initialized_ = true;
    return 0;
}

int OsdepVdsManager::uninitialize()
{
    if (std::optional<uint32_t> fault = platform::injectedFault("OsdepVdsManager::uninitialize"))
        return static_cast<int>(*fault);
    initialized_ = false;
    return 0;
}

int OsdepVdsManager::queryHbaAttributes()
{
    std::vector<platform::FibreChannelAdapter> adapters = platform::fibreChannelAdapters();
    if (adapters.empty()) {
        LOG_INFO("OsdepVdsManager::queryHbaAttributes - no Fibre Channel adapters found\n");
        return 0;
    }
    for (const auto& adapter : adapters) {
        LOG_INFO("OsdepVdsManager::queryHbaAttributes - adapter %s\n", adapter.name);
        for (const std::string& line : adapter.lines)
            if (!line.empty() && line[0] != '#')
                LOG_INFO("OsdepVdsManager::queryHbaAttributes -     %s\n", line);
    }
    return static_cast<int>(adapters.size());
}

int OsdepVdsManager::fetchLunId(const std::string& deviceName, std::string& lunId)
{
    // Until the disk manager can read a device's identifiers, an empty answer would pass for a device without one.
    lunId.clear();
    LOG_ERROR("OsdepVdsManager::fetchLunId - the LUN identifier query is not available in this build (device %s)\n",
              deviceName);
    return 1;
}

int OsdepVdsManager::getChangeTrackingDriverInfo(std::string&, std::string&, std::string&, std::string&) { return 1; }

int OsdepVdsManager::findDisksOfVolume(const std::string& volumePath, std::set<std::string>&)
{
    LOG_WARN("findDisksOfVolume - getVolumeFromPath failed to find volume %s\n", volumePath);
    return -1;
}

bool OsdepVdsManager::isClusteredVolume(const std::string& volumePath)
{
    std::set<std::string> disks;
    int result = findDisksOfVolume(volumePath, disks);
    if (result != 0 || disks.empty()) {
        LOG_WARN("isClusteredVolume - findDisksOfVolume for %s returned %d\n", volumePath, result);
        return false;
    }
    // Without a cluster's disk list no disk counts as a cluster disk.
    return false;
}

int OsdepVdsManager::releaseMountPoint(const std::string& mountPoint, bool force, const std::string& jobName,
                                       const std::string&)
{
    LOG_INFO("releaseMountPoint - mountpoint=%s job=%s force=%s\n", mountPoint, jobName, force ? "true" : "false");
    LOG_WARN("releaseMountPoint - this build hands out no mount-point folders; %s is left as it is\n", mountPoint);
    return -1;
}

int OsdepVdsManager::onlineDiskNoFlag(const std::string& diskName)
{
    LOG_WARN("onlineDisk - onlineDisk failed: %s\n", diskName);
    return -1;
}

OsdepVdsManager* getVdsManager()
{
    static OsdepVdsManager* manager = new OsdepVdsManager; // lives to process end
    OsdepVdsManager* installed = installedManager.load();
    return installed ? installed : manager;
}

void setVdsManager(OsdepVdsManager* manager) { installedManager.store(manager); }

void setStaleDeviceWork(StaleDeviceWork work)
{
    std::lock_guard<std::mutex> lock(workMutex);
    installedWork = std::move(work);
}

bool staleDevicePass(long long& lastKeyCleanup)
{
    StaleDeviceWork work;
    {
        std::lock_guard<std::mutex> lock(workMutex);
        work = installedWork;
    }
    if (!work.staleDeviceCleanup)
        return false;
    long long intervalHours = ConnectorConfig::instance()->getInt(kConfigStaleCheckInterval);
    int result = work.staleDeviceCleanup();
    long long now = static_cast<long long>(platform::unixSeconds());
    if (lastKeyCleanup == 0 || now - lastKeyCleanup > intervalHours * 3600) {
        if (work.cleanStaleStorageKeys)
            work.cleanStaleStorageKeys(result);
        lastKeyCleanup = now;
    }
    return true;
}

void* staleDeviceThread(void*)
{
    long long lastKeyCleanup = 0;
    bool reported = false;
    for (;;) {
        if (!staleDevicePass(lastKeyCleanup) && !reported) {
            LOG_DEBUG("staleDeviceThread - no stale-device clean-up is installed in this agent\n");
            reported = true;
        }
        platform::sleepMs(kStaleDevicePassIntervalMs);
    }
    return nullptr;
}
