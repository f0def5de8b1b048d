#include "hostagents/zurozira/vss/queued_lock.h"

#include "hostagents/zurozira/core/cancel_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough that a waiter moves only when it is woken.
constexpr auto kLongWait = 10min;

void waitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 60000 && !condition(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(condition());
}

// A, B and C queue up behind the holder in that order and get the lock in that order, though every release and
// every cancellation wakes all of them at once.
TEST(QueuedLockTest, ServesWaitersInTheOrderTheyAsked)
{
    QueuedLock lock;
    ASSERT_TRUE(lock.acquire({}, kLongWait));
    std::mutex orderMutex;
    std::string order;
    std::vector<std::thread> waiters;
    for (char name : std::string("ABC")) {
        size_t before = lock.queueLength();
        waiters.emplace_back([&, name] {
            ASSERT_TRUE(lock.acquire({}, kLongWait));
            {
                std::lock_guard<std::mutex> hold(orderMutex);
                order += name;
            }
            CancelNotifier::instance()->notifyAll(); // stray wake-ups while the others wait
            lock.release();
        });
        waitUntil([&] { return lock.queueLength() == before + 1; });
    }
    CancelNotifier::instance()->notifyAll();
    lock.release();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(order, "ABC");
    EXPECT_EQ(lock.queueLength(), 0u);
}

// B gives up while it waits behind A: it leaves the queue with false, and C is next after A.
TEST(QueuedLockTest, WaiterWhoseConditionTurnsTrueLeaves)
{
    QueuedLock lock;
    ASSERT_TRUE(lock.acquire({}, kLongWait)); // A
    std::atomic<bool> bGivesUp{false};
    std::atomic<int> bResult{-1};
    std::thread b([&] { bResult = lock.acquire([&] { return bGivesUp.load(); }, kLongWait); });
    waitUntil([&] { return lock.queueLength() == 2; });
    std::atomic<bool> cHolds{false};
    std::thread c([&] {
        ASSERT_TRUE(lock.acquire({}, kLongWait));
        cHolds = true;
        lock.release();
    });
    waitUntil([&] { return lock.queueLength() == 3; });

    bGivesUp = true;
    CancelNotifier::instance()->notifyAll(); // as a cancelled job does
    b.join();
    EXPECT_EQ(bResult, 0);
    EXPECT_EQ(lock.queueLength(), 2u);
    EXPECT_FALSE(cHolds);
    lock.release();
    c.join();
    EXPECT_TRUE(cHolds);
}

// A cancellation reaches the waiters of all three process-wide locks: those whose job is cancelled leave, those
// without a condition go back to waiting.
TEST(QueuedLockTest, CancellationWakesTheWaitersOfEveryLock)
{
    QueuedLock* locks[] = {&snapshotSetLock(), &outOfBandSnapshotLock(), &hyperVJobLock()};
    std::atomic<bool> cancelled{false};
    for (QueuedLock* lock : locks)
        ASSERT_TRUE(lock->acquire({}, kLongWait));
    std::vector<std::thread> waiters;
    std::atomic<int> gaveUp{0};
    for (QueuedLock* lock : locks) {
        waiters.emplace_back([&, lock] {
            if (!lock->acquire([&] { return cancelled.load(); }, kLongWait))
                ++gaveUp;
        });
        waitUntil([&] { return lock->queueLength() == 2; });
    }
    std::thread patient([&] {
        ASSERT_TRUE(locks[0]->acquire({}, kLongWait));
        locks[0]->release();
    });
    waitUntil([&] { return locks[0]->queueLength() == 3; });

    cancelled = true;
    CancelNotifier::instance()->notifyAll();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(gaveUp, 3);
    EXPECT_EQ(locks[0]->queueLength(), 2u) << "the waiter without a condition still waits";
    for (QueuedLock* lock : locks)
        lock->release();
    patient.join();
    EXPECT_EQ(locks[0]->queueLength(), 0u);
}

// Only the holder's release moves the queue; anybody's wakes the waiters.
TEST(QueuedLockTest, ReleaseByAThreadThatDoesNotHoldItChangesNothing)
{
    QueuedLock lock;
    std::atomic<bool> letGo{false};
    std::thread holder([&] {
        ASSERT_TRUE(lock.acquire({}, kLongWait));
        waitUntil([&] { return letGo.load(); });
        lock.release();
    });
    waitUntil([&] { return lock.queueLength() == 1; });
    std::atomic<bool> waiterHolds{false};
    std::thread waiter([&] {
        ASSERT_TRUE(lock.acquire({}, kLongWait));
        waiterHolds = true;
        lock.release();
    });
    waitUntil([&] { return lock.queueLength() == 2; });

    lock.release(); // this thread holds nothing
    lock.release();
    EXPECT_EQ(lock.queueLength(), 2u);
    EXPECT_FALSE(waiterHolds);
    letGo = true;
    holder.join();
    waiter.join();
    EXPECT_TRUE(waiterHolds);
}

TEST(QueuedLockTest, GuardReleasesOnlyWhatItAcquired)
{
    QueuedLock lock;
    {
        QueuedLockGuard guard(lock, {}, kLongWait);
        EXPECT_TRUE(guard.acquired());
        EXPECT_EQ(lock.queueLength(), 1u);
    }
    EXPECT_EQ(lock.queueLength(), 0u);
    ASSERT_TRUE(lock.acquire({}, kLongWait));
    std::thread([&] {
        QueuedLockGuard guard(
            lock, [] { return true; }, kLongWait);
        EXPECT_FALSE(guard.acquired());
    }).join();
    EXPECT_EQ(lock.queueLength(), 1u); // the holder is still first
    lock.release();
}

} // namespace
