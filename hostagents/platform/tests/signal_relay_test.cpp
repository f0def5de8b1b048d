#include "hostagents/platform/signal_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

class SignalRelayEnd : public ::testing::Test {
protected:
    void TearDown() override
    {
        endSignalRelay();
        for (int number : {SIGUSR1, SIGUSR2})
            std::signal(number, SIG_DFL);
    }
};

// The relay thread is held in the first signal's callback until the end waits for it; the second signal was caught
// before the end and has had its callback when the end returns, the third comes after it and has none.
TEST_F(SignalRelayEnd, WaitsForTheCallbacksOfTheSignalsCaughtBeforeItAndRunsNoneAfter)
{
    std::atomic<bool> sawEndPending{false};
    std::atomic<int> counted{0};
    ASSERT_TRUE(relaySignal(SIGUSR1, [&](int) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!signalRelayEndPending() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        sawEndPending = signalRelayEndPending();
    }));
    ASSERT_TRUE(relaySignal(SIGUSR2, [&](int) { ++counted; }));
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_EQ(::raise(SIGUSR2), 0);

    endSignalRelay();
    EXPECT_TRUE(sawEndPending);
    EXPECT_EQ(counted, 1);
    EXPECT_FALSE(signalRelayEndPending());

    // Still caught (the process goes on), and handed to no callback.
    ASSERT_EQ(::raise(SIGUSR2), 0);
    endSignalRelay();
    EXPECT_EQ(counted, 1);

    // Routed again, it reaches its new callback.
    ASSERT_TRUE(relaySignal(SIGUSR2, [&](int) { counted += 10; }));
    ASSERT_EQ(::raise(SIGUSR2), 0);
    endSignalRelay();
    EXPECT_EQ(counted, 11);
}

// A callback that ends the relay does not wait for itself: the signals behind it reach no callback.
TEST_F(SignalRelayEnd, FromACallbackItOnlyForgetsTheCallbacks)
{
    std::atomic<int> counted{0};
    ASSERT_TRUE(relaySignal(SIGUSR1, [](int) { endSignalRelay(); }));
    ASSERT_TRUE(relaySignal(SIGUSR2, [&](int) { ++counted; }));
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    endSignalRelay();
    EXPECT_EQ(counted, 0);
}

} // namespace
} // namespace platform
