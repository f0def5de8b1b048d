#include "hostagents/zurozira/disk/readers_writer_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Waits, with a generous limit, until the condition holds.
template <typename Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 60000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(ReadersWriterLockTest, AWaitingWriterKeepsNewReadersOut)
{
    ReadersWriterLock lock;
    lock.lock_shared();
    ASSERT_TRUE(lock.try_lock_shared()); // readers share
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());

    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lock();
        written = true;
        lock.unlock();
    });
    // Once the writer waits, a new reader is turned away although only readers hold the lock.
    EXPECT_TRUE(eventually([&] {
        if (!lock.try_lock_shared())
            return true;
        lock.unlock_shared();
        return false;
    }));
    EXPECT_FALSE(written);
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
}

} // namespace
