#pragma once
// A clock whose sleeps advance time at once; installed for the life of the object.
#include "hostagents/platform/clock.h"

#include <mutex>
#include <vector>

namespace platform::testing {

class FakeClock final : public Clock {
public:
    FakeClock();
    ~FakeClock() override;

    std::chrono::system_clock::time_point now() override;
    std::chrono::steady_clock::time_point steadyNow() override;
    void sleepFor(std::chrono::milliseconds duration) override;

    void advance(std::chrono::milliseconds duration);
    void setNow(std::chrono::system_clock::time_point when);
    // Every sleep asked for, in order.
    std::vector<std::chrono::milliseconds> sleeps() const;

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

} // namespace platform::testing
