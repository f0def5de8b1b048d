#pragma once
// Waiting in real time for what another thread does: polls the condition until it holds or the limit passes.
#include <chrono>
#include <thread>

namespace flr_testing {

template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace flr_testing
