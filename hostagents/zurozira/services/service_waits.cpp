#include "hostagents/zurozira/services/service_waits.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/services/base_service.h"

#include <cstdint>

namespace {

template <typename Condition>
bool pollUntil(Condition condition, int pollMs, int limitMs)
{
    const int64_t deadline = platform::steadyMs() + limitMs;
    while (!condition()) {
        if (platform::steadyMs() >= deadline)
            return false;
        platform::sleepMs(pollMs);
    }
    return true;
}

} // namespace

bool waitUntilRunning(const BaseService& service, int pollMs, int limitMs)
{
    return pollUntil([&] { return service.isRunning(); }, pollMs, limitMs);
}

bool waitUntilClosed(const BaseService& service, int pollMs, int limitMs)
{
    return pollUntil([&] { return service.isClosed(); }, pollMs, limitMs);
}
