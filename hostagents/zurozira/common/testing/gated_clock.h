#pragma once
// A clock for tests of things that run in real time (scripts, tools): sleeps advance the time at once while the
// gate is open, and wait a real millisecond while it is shut, so that a test can hold the time still until a child
// process has reached a given point. With a leap set, every sleep through the open gate advances at least that
// much, so that a limit of hours passes in a few dozen polls. Installed for the life of the object.
#include "hostagents/platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace common_testing {

class GatedClock : public platform::Clock {
public:
    GatedClock() { platform::setClock(this); }
    ~GatedClock() override { platform::setClock(nullptr); }

    std::chrono::system_clock::time_point now() override
    {
        return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50) +
                                                     std::chrono::milliseconds(elapsedMs_.load()));
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1) +
                                                     std::chrono::milliseconds(elapsedMs_.load()));
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        if (gate && !gate()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        elapsedMs_ += std::max(duration, leap).count();
    }
    int64_t elapsedMs() const { return elapsedMs_.load(); }

    std::function<bool()> gate;
    std::chrono::milliseconds leap{0};

private:
    // Read by every thread that asks the time (the logger's among them).
    std::atomic<int64_t> elapsedMs_{0};
};

} // namespace common_testing
