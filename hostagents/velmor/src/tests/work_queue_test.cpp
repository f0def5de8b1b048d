/*
 * Exercises WorkQueue from several threads: blocking takes and adds, readiness through
 * dependencies, closing and idle-time accounting. An item becomes ready when the item it depends
 * on is destroyed, so the tests control readiness by dropping shared_ptr references. Takers of
 * blocked items run in std::async and return the id of what they got, or 0 when get fails, so
 * results can be compared by id without keeping items alive.
 */
#include "hostagents/velmor/src/work_queue.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace {

using velmor_testing::FunctionItem;

class WorkQueueTest : public velmor_testing::WorkItemTest {
protected:
    // The null function is enough because these tests only take items and never run them.
    static std::shared_ptr<WorkItem> item() { return std::make_shared<FunctionItem>(nullptr); }
};

TEST_F(WorkQueueTest, HandsOutTheOldestReadyItemAndKeepsBlockedOnesInPlace)
{
    WorkQueue queue;
    auto blocker = item(); // in flight, never queued
    auto a = item();
    a->addDependency(blocker);
    auto b = item();
    auto c = item();
    uint64_t aId = a->getId(), bId = b->getId(), cId = c->getId();
    ASSERT_TRUE(queue.add(a));
    ASSERT_TRUE(queue.add(b));
    ASSERT_TRUE(queue.add(c));
    a.reset();

    std::shared_ptr<WorkItem> got;
    ASSERT_TRUE(queue.get(got));
    EXPECT_EQ(got->getId(), bId);
    ASSERT_TRUE(queue.get(got));
    EXPECT_EQ(got->getId(), cId);
    // The blocked A still counts towards the size although both takes passed over it.
    EXPECT_EQ(queue.size(), 1u);

    // Once the dependency is gone, a wake-up lets the waiting taker find A.
    auto taken = std::async(std::launch::async, [&] {
        std::shared_ptr<WorkItem> next;
        return queue.get(next) ? next->getId() : 0;
    });
    // The dependency must end before the wake-up, so that a taker looking again finds A ready. A
    // taker that starts later finds it on its first look.
    blocker.reset();
    queue.wakeAllWorkers();
    EXPECT_EQ(taken.get(), aId);
}

TEST_F(WorkQueueTest, OneWakeUpReachesAsManyWaitingTakersAsItemsBecameReady)
{
    WorkQueue queue;
    auto blocker = item();
    std::set<uint64_t> expected = {0}; // the taker left without an item ends when the queue closes
    for (int i = 0; i < 2; ++i) {
        auto blocked = item();
        blocked->addDependency(blocker);
        expected.insert(blocked->getId());
        ASSERT_TRUE(queue.add(blocked));
    }
    std::vector<std::future<uint64_t>> takers;
    for (int i = 0; i < 3; ++i)
        takers.push_back(std::async(std::launch::async, [&queue] {
            std::shared_ptr<WorkItem> next;
            return queue.get(next) ? next->getId() : uint64_t(0);
        }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the takers wait (a late one finds its item)
    blocker.reset();
    queue.wakeAllWorkers();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t served = 0;
    while (served < 2 && std::chrono::steady_clock::now() < deadline) {
        // Counted afresh in each round, because a future that is ready stays ready and would
        // otherwise be added again every time.
        served = 0;
        for (auto& taker : takers)
            served += taker.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    }
    EXPECT_EQ(served, 2u) << "a taker went on waiting beside an item that became ready";
    // Two items serve two of the three takers; without the close, the get on the third future
    // below would wait for good.
    queue.close();
    std::set<uint64_t> got;
    for (auto& taker : takers)
        got.insert(taker.get());
    // Three takers must fill a set of three values, so an item lost or handed out twice would show
    // as a missing id.
    EXPECT_EQ(got, expected);
}

TEST_F(WorkQueueTest, AnItemEndingOnAThreadThatTakesNothingWakesTheTakerOfItsDependant)
{
    // The producer's list or a test may hold an item's last reference: its end alone must wake the taker.
    WorkQueue queue;
    auto blocker = item();
    auto blocked = item();
    blocked->addDependency(blocker);
    const uint64_t blockedId = blocked->getId();
    ASSERT_TRUE(queue.add(blocked));
    blocked.reset();
    auto taken = std::async(std::launch::async, [&] {
        std::shared_ptr<WorkItem> next;
        return queue.get(next) ? next->getId() : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // No wakeAllWorkers follows: the end of the item itself has to reach the sleeping taker.
    blocker.reset();
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the taker slept on";
    EXPECT_EQ(taken.get(), blockedId);
}

TEST_F(WorkQueueTest, AReleaseWakesNobodyButTheNextTakeWakesATakerForEachFurtherReadyItem)
{
    WorkQueue queue;
    auto first = item();
    ASSERT_TRUE(queue.add(first));
    std::set<uint64_t> dependants;
    for (int i = 0; i < 2; ++i) {
        auto next = item();
        next->addDependency(first);
        dependants.insert(next->getId());
        ASSERT_TRUE(queue.add(next));
    }
    // From here the queue holds the only reference, so mine becomes the last one after the take
    // and releasing it ends the item.
    first.reset();
    std::shared_ptr<WorkItem> mine;
    ASSERT_TRUE(queue.get(mine));
    auto other = std::async(std::launch::async, [&] {
        std::shared_ptr<WorkItem> next;
        return queue.get(next) ? next->getId() : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the other taker waits: nothing is ready
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    WorkQueue::release(mine);
    // This take gets one dependant and must pass a wake-up on for the second, since the test makes
    // no wake-up call of its own. Which taker gets which item is left open, hence the comparison
    // as sets.
    ASSERT_TRUE(queue.get(mine));
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the second ready item waits";
    std::set<uint64_t> got = {mine->getId(), other.get()};
    EXPECT_EQ(got, dependants);
}

TEST_F(WorkQueueTest, TheTwoHundredFirstAddWaitsForATakeAndFailsWhenTheQueueCloses)
{
    for (bool closeInstead : {false, true}) {
        SCOPED_TRACE(closeInstead ? "closed meanwhile" : "taken meanwhile");
        log.clear();
        WorkQueue queue;
        for (size_t i = 0; i < WorkQueue::kCapacity; ++i)
            ASSERT_TRUE(queue.add(item()));
        std::atomic<bool> returned{false};
        auto extra = std::async(std::launch::async, [&] {
            // With the queue full, this call blocks until a take makes room or the close refuses
            // the item.
            bool added = queue.add(item());
            returned = true;
            return added;
        });
        EXPECT_FALSE(returned.load());
        EXPECT_EQ(queue.size(), WorkQueue::kCapacity);
        if (closeInstead) {
            queue.close();
            EXPECT_FALSE(extra.get());
            EXPECT_TRUE(logHas("Cannot add items to a closed WorkQueue, returning false\n"));
            EXPECT_EQ(queue.size(), WorkQueue::kCapacity);
        } else {
            std::shared_ptr<WorkItem> got;
            ASSERT_TRUE(queue.get(got));
            EXPECT_TRUE(extra.get());
            EXPECT_EQ(queue.size(), WorkQueue::kCapacity);
            EXPECT_FALSE(logHas("Cannot add items"));
        }
    }
}

TEST_F(WorkQueueTest, AClosedQueueStillHandsOutWhatItHoldsThenRefuses)
{
    WorkQueue queue;
    ASSERT_TRUE(queue.add(item()));
    queue.close();
    EXPECT_FALSE(queue.add(item()));
    std::shared_ptr<WorkItem> got;
    EXPECT_TRUE(queue.get(got));
    EXPECT_FALSE(queue.get(got));

    // A taker waiting on an empty open queue is released by the close.
    WorkQueue open;
    auto waiting = std::async(std::launch::async, [&] {
        std::shared_ptr<WorkItem> none;
        return open.get(none);
    });
    open.close();
    EXPECT_FALSE(waiting.get());
}

TEST_F(WorkQueueTest, AddAllQueuesInOrderAndLeavesTheRefusedItemsInTheList)
{
    WorkQueue queue;
    WorkItemList list = {item(), item(), item()};
    uint64_t first = list[0]->getId();
    ASSERT_TRUE(queue.addAll(list));
    EXPECT_TRUE(list.empty());
    std::shared_ptr<WorkItem> got;
    ASSERT_TRUE(queue.get(got));
    EXPECT_EQ(got->getId(), first);

    // Room for two more: the third entry waits until the close refuses it and stays in the list.
    WorkQueue small;
    // Stops two short of kCapacity: the first two entries of the next list fit and the third has
    // to wait.
    for (size_t i = 0; i + 2 < WorkQueue::kCapacity; ++i)
        ASSERT_TRUE(small.add(item()));
    WorkItemList more = {item(), item(), item()};
    // Read before the other thread starts, since addAll changes the list while it runs.
    uint64_t refused = more[2]->getId();
    auto adding = std::async(std::launch::async, [&] { return small.addAll(more); });
    // The size reaches kCapacity only when both fitting entries are in; an earlier close could
    // refuse those as well.
    while (small.size() < WorkQueue::kCapacity)
        std::this_thread::yield();
    small.close();
    EXPECT_FALSE(adding.get());
    ASSERT_EQ(more.size(), 3u);
    // Accepted entries leave null pointers behind, so the refused one keeps its index.
    EXPECT_EQ(more[0], nullptr);
    EXPECT_EQ(more[1], nullptr);
    ASSERT_NE(more[2], nullptr);
    EXPECT_EQ(more[2]->getId(), refused);
}

TEST_F(WorkQueueTest, CountsOnlyTheTimeTheQueueStoodEmptyBeforeAnAdd)
{
    // The clock comes before the queue, whose idle and elapsed times start at its creation.
    platform::testing::FakeClock clock;
    WorkQueue queue;
    clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(queue.add(item())); // empty since creation: 3 s idle
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(queue.add(item())); // not empty: nothing counted
    std::shared_ptr<WorkItem> got;
    ASSERT_TRUE(queue.get(got));
    ASSERT_TRUE(queue.get(got)); // empty again from here
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(queue.add(item()));
    clock.advance(std::chrono::seconds(4)); // holds an item: not idle
    // Idle is 3 + 2 = 5 s, the two spells that ended with an add to an empty queue; elapsed is 3 +
    // 5 + 2 + 4 = 14 s.
    EXPECT_EQ(queue.idleMicroseconds(), 5000000u);
    EXPECT_EQ(queue.elapsedMicroseconds(), 14000000u);
}

} // namespace
