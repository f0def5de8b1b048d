/*
 * Runs the installed stale-device work in a loop that wakes every five minutes. Each pass copies
 * the work out under a mutex and asks it for a mode, then hands that mode to the key clean-up if
 * the configured interval has passed. The time of the last clean-up belongs to the thread's loop
 * and is passed in by reference, so it starts at 0 with each run of the thread.
 */
#include "hostagents/zurozira/disk/stale_device_thread.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <mutex>
#include <string>

namespace {

constexpr unsigned kStaleDevicePassIntervalMs = 5 * 60 * 1000;
constexpr long long kDefaultStaleCheckIntervalHours = 24;

std::mutex workMutex;
StaleDeviceWork installedWork;

// StaleCheckInterval in hours. A text that is no decimal integer has no sound reading: the default day stands, and
// the operator is told on every pass until the key is mended.
long long staleCheckIntervalHours()
{
    std::string text = ConnectorConfig::instance()->getValue(kConfigStaleCheckInterval);
    size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // At most nine digits after an optional sign keep std::stoll from throwing and the later
    // multiplication by 3600 within range. "+12" gives 12, while "1.5", "24h", "+" and an empty
    // text fall back to 24.
    bool decimal = text.size() > start && text.size() - start <= 9 &&
                   text.find_first_not_of("0123456789", start) == std::string::npos;
    if (!decimal) {
        LOG_ERROR("staleDeviceThread - StaleCheckInterval %s is not a whole number of hours; using %lld\n", text,
                  kDefaultStaleCheckIntervalHours);
        return kDefaultStaleCheckIntervalHours;
    }
    return std::stoll(text);
}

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
        // The lock covers the copy alone, so a long clean-up does not block setStaleDeviceWork. A
        // pass already under way keeps the functions it copied.
        std::lock_guard<std::mutex> lock(workMutex);
        work = installedWork;
    }
    if (!work.staleDeviceCleanup)
        return false;
    long long intervalHours = staleCheckIntervalHours();
    // Runs on every pass, even when the key clean-up is not due, so the mode used is always the
    // one configured now.
    int result = work.staleDeviceCleanup();
    long long now = static_cast<long long>(platform::unixSeconds());
    // The comparison is strict: with 24 hours, a difference of 86400 seconds is not yet due and
    // 86401 is. The 0 of a fresh start makes the first pass due.
    if (lastKeyCleanup == 0 || now - lastKeyCleanup > intervalHours * 3600) {
        if (work.cleanStaleStorageKeys)
            work.cleanStaleStorageKeys(result);
        // Stores the time read before the clean-up began, so its running time counts towards the
        // next interval.
        lastKeyCleanup = now;
    }
    return true;
}

void* staleDeviceThread(void*)
{
    long long lastKeyCleanup = 0;
    bool reported = false;
    for (;;) {
        // The pass must stay on the left of the &&: it has to run on every turn, whereas the flag
        // just limits the message to once.
        if (!staleDevicePass(lastKeyCleanup) && !reported) {
            LOG_DEBUG("staleDeviceThread - no stale-device clean-up is installed in this agent\n");
            reported = true;
        }
        platform::sleepMs(kStaleDevicePassIntervalMs);
    }
    return nullptr;
}
