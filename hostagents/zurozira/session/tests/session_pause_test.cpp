#include "hostagents/zurozira/session/session_pause.h"

#include "hostagents/platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A session thread's loop: passes counted, the boundary between them offered for a hold.
class LoopThread {
public:
    explicit LoopThread(SessionPause& pause) : pause_(pause)
    {
        thread_ = std::thread([this] {
            pause_.attach();
            while (!stop_.load()) {
                if (busy_.load()) {
                    // Work that uses the connection: no hold may begin here.
                    inBusyWork_ = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                inBusyWork_ = false;
                ++passes_;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                pause_.passBoundary();
            }
            pause_.detach();
        });
        while (passes_.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopThread() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int passes() const { return passes_.load(); }
    // Returns once the thread is in its busy work.
    void setBusy(bool busy)
    {
        busy_ = busy;
        while (busy && !inBusyWork_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    SessionPause& pause_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> inBusyWork_{false};
    std::atomic<int> passes_{0};
};

// A sleep that blocks until the test lets it end, so a thread can be kept inside a parked wait.
class GateClock : public platform::Clock {
public:
    GateClock() { platform::setClock(this); }
    ~GateClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        sleeping_ = false;
    }
    void waitUntilSleeping()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return sleeping_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool sleeping_ = false;
    bool open_ = false;
};

TEST(SessionPauseTest, ASessionWithoutItsOwnThreadIsHeldAtOnce)
{
    SessionPause pause;
    EXPECT_TRUE(pause.pause(0));
    EXPECT_TRUE(pause.isHeld());
    pause.resume();
    EXPECT_FALSE(pause.isHeld());
    EXPECT_TRUE(pause.pause(0));
    pause.resume();
}

TEST(SessionPauseTest, TheLoopStopsBetweenPassesWhileHeld)
{
    SessionPause pause;
    LoopThread loop(pause);
    ASSERT_TRUE(pause.pause(5000));
    const int held = loop.passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(loop.passes(), held);
    pause.resume();
    while (loop.passes() == held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SessionPauseTest, ABusyThreadIsNotHeldAndGoesOn)
{
    SessionPause pause;
    LoopThread loop(pause);
    loop.setBusy(true);
    EXPECT_FALSE(pause.pause(50));
    EXPECT_FALSE(pause.isHeld());
    loop.setBusy(false);
    // The refused hold left nothing behind: the loop goes on, and a later hold is granted.
    const int before = loop.passes();
    while (loop.passes() == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(pause.pause(5000));
    pause.resume();
}

TEST(SessionPauseTest, AParkedWaitCountsAsStoppedAndWaitsForTheResumeAfterwards)
{
    GateClock clock;
    SessionPause pause;
    std::atomic<bool> pastTheWait{false};
    std::thread session([&] {
        pause.attach();
        // A reply waiting for the appliance to reconnect, inside a handler of the loop.
        SessionPause::sleepParked(5000);
        pastTheWait = true;
        pause.detach();
    });
    clock.waitUntilSleeping();
    ASSERT_TRUE(pause.pause(5000));
    clock.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(pastTheWait.load());
    pause.resume();
    session.join();
    EXPECT_TRUE(pastTheWait.load());
}

TEST(SessionPauseTest, ParkedWaitsOfOtherThreadsDoNotCount)
{
    GateClock clock;
    SessionPause pause;
    LoopThread loop(pause);
    loop.setBusy(true);
    // A service thread of the session waits between its own send attempts: the session thread is still busy.
    std::thread service([] { SessionPause::sleepParked(5000); });
    clock.waitUntilSleeping();
    EXPECT_FALSE(pause.pause(50));
    clock.open();
    service.join();
}

TEST(SessionPauseTest, AnEndedLoopIsNeverHeldAndAGrantedHoldOutlastsTheLoop)
{
    SessionPause pause;
    {
        LoopThread loop(pause);
        ASSERT_TRUE(pause.pause(5000));
        std::thread stopper([&] { loop.stop(); });
        // The loop cannot end while held: its tear-down would use the stream being changed.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(pause.isHeld());
        pause.resume();
        stopper.join();
    }
    EXPECT_FALSE(pause.pause(1000));
}

} // namespace
