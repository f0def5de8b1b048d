#include "hostagents/zurozira/disk/stale_device_thread.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <mutex>

namespace {

constexpr unsigned kStaleDevicePassIntervalMs = 5 * 60 * 1000;

std::mutex workMutex;
StaleDeviceWork installedWork;

} // namespace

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
