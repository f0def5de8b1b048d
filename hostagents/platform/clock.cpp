#include "hostagents/platform/clock.h"

#include <atomic>
#include <thread>

namespace platform {

namespace {

class RealClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

RealClock realClock;
std::atomic<Clock*> current{&realClock};

} // namespace

Clock& clock() { return *current.load(std::memory_order_acquire); }

void setClock(Clock* replacement) { current.store(replacement ? replacement : &realClock, std::memory_order_release); }

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().steadyNow().time_since_epoch()).count();
}

int64_t unixSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
}

} // namespace platform
