#include "hostagents/platform/testing/fake_clock.h"

namespace platform::testing {

FakeClock::FakeClock()
    : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1590969787))), // 2020-06-01 00:03:07 UTC
      steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1)))
{
    setClock(this);
}

FakeClock::~FakeClock() { setClock(nullptr); }

std::chrono::system_clock::time_point FakeClock::now()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steadyNow()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
}

void FakeClock::sleepFor(std::chrono::milliseconds duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(duration);
    wall_ += duration;
    steady_ += duration;
}

void FakeClock::advance(std::chrono::milliseconds duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += duration;
    steady_ += duration;
}

void FakeClock::setNow(std::chrono::system_clock::time_point when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = when;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

} // namespace platform::testing
