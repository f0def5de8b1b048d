/*
 * Turns a service's state flags into bounded waits. Each wait gives pollUntil a condition that
 * asks the service afresh every round, and logs a warning when the limit runs out first.
 */
#include "hostagents/zurozira/services/service_waits.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/base_service.h"

#include <cstdint>

namespace {

template <typename Condition>
bool pollUntil(Condition condition, int pollMs, int limitMs)
{
    // The condition is tested before the deadline, so a limit of 0 still tests once. With pollMs
    // 100 and limitMs 250 the tests fall at about 0, 100, 200 and 300 ms.
    const int64_t deadline = platform::steadyMs() + limitMs;
    while (!condition()) {
        if (platform::steadyMs() >= deadline)
            return false;
        platform::sleepMs(pollMs);
    }
    return true;
}

} // namespace

bool waitUntilRunning(const BaseService& service, int pollMs, int limitMs, const char* owner)
{
    if (pollUntil([&] { return service.isRunning(); }, pollMs, limitMs))
        return true;
    LOG_WARN("%s: Service %s did not start within %d seconds, aborting the job", owner, service.getServiceType(),
             limitMs / 1000);
    return false;
}

bool waitUntilClosed(const BaseService& service, int pollMs, int limitMs, const char* owner)
{
    if (pollUntil([&] { return service.isClosed(); }, pollMs, limitMs))
        return true;
    LOG_WARN("%s: Service %s did not close within %d seconds, leaving it", owner, service.getServiceType(),
             limitMs / 1000);
    return false;
}
