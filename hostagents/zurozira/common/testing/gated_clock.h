#pragma once
// A clock for tests of things that run in real time (scripts, tools): sleeps advance the time at once while the
// gate is open, and wait a real millisecond while it is shut, so that a test can hold the time still until a child
// process has reached a given point. Installed for the life of the object.
#include "hostagents/platform/clock.h"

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
        return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50) + elapsed_);
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1) + elapsed_);
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        if (gate && !gate()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        elapsed_ += duration;
    }
    int64_t elapsedMs() const { return elapsed_.count(); }

    std::function<bool()> gate;

private:
    std::chrono::milliseconds elapsed_{0};
};

} // namespace common_testing
