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

bool OsdepVdsManager::isFreezeSupported(const FsProp&, const std::string&) { return false; }

int OsdepVdsManager::freezeVolume(const FsProp& properties, const std::string& mountPoint, int32_t)
{
    LOG_WARN("OsdepVdsManager::freezeVolume - cannot freeze %s of type %s on this host\n", mountPoint,
             properties.fsType);
    return 1;
}

int OsdepVdsManager::unfreezeVolume(const FsProp& properties, const std::string& mountPoint)
{
    LOG_WARN("OsdepVdsManager::unfreezeVolume - cannot unfreeze %s of type %s on this host\n", mountPoint,
             properties.fsType);
    return 1;
}

void OsdepVdsManager::prepareNfsFreeze(const std::string&) {}

int OsdepVdsManager::offlineLun(std::vector<LunDescriptor>& luns)
{
    if (luns.empty())
        return 0;
    LOG_ERROR("OsdepVdsManager::offlineLun - finding the disk of a LUN is not available in this build; %d LUNs "
              "left online\n",
              static_cast<int>(luns.size()));
    return 1;
}

namespace {

std::atomic<OsdepVdsManager*> replacedManager{nullptr};

} // namespace

OsdepVdsManager* getVdsManager()
{
    if (OsdepVdsManager* replaced = replacedManager.load())
        return replaced;
    static OsdepVdsManager* manager = new OsdepVdsManager; // lives to process end
    return manager;
}

void setVdsManager(OsdepVdsManager* manager) { replacedManager.store(manager); }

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
