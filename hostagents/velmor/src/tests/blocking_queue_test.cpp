/*
 * Exercises a blocking queue over its circular, list and priority storage. Elements enter through
 * put and leave through take, which waits, or tryTake, which answers at once and tells an empty
 * open queue from an empty closed one. The queue closes on request or when an announced number of
 * elements has arrived, and what it holds by then can still be taken. The last two tests use
 * threads and read the shared results after join, so their outcome does not hang on how the
 * threads interleave.
 */
#include "hostagents/velmor/src/blocking_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Queue = BlockingQueue<std::string>;

const Queue::Type kAllTypes[] = {Queue::Circular, Queue::List, Queue::Priority};

TEST(BlockingQueueTest, CircularQueueWithoutSlotsFailsAtConstruction)
{
    try {
        Queue queue(Queue::Circular, 0);
        FAIL() << "a circular queue without slots was made";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CircularQueue requires a non-zero size");
    }
}

TEST(BlockingQueueTest, EveryTypeHandsOutWhatItHoldsAfterCloseThenReportsTheEnd)
{
    for (Queue::Type type : kAllTypes) {
        SCOPED_TRACE(type);
        // A circular queue refuses zero slots, so it gets 4; that is more than the two puts below,
        // which therefore cannot block this single thread.
        Queue queue(type, type == Queue::Circular ? 4 : 0);
        std::string out;
        EXPECT_EQ(queue.tryTake(out), Queue::EmptyAndOpen);
        EXPECT_TRUE(queue.put("a"));
        EXPECT_TRUE(queue.put("b"));
        queue.close();
        EXPECT_FALSE(queue.put("c"));
        EXPECT_EQ(queue.tryTake(out), Queue::Taken);
        EXPECT_EQ(out, "a");
        EXPECT_TRUE(queue.take(out));
        EXPECT_EQ(out, "b");
        // The queue is closed and empty here, so take must return false instead of waiting; on an
        // open queue this call would hang the test.
        EXPECT_FALSE(queue.take(out));
        EXPECT_EQ(queue.tryTake(out), Queue::EmptyAndClosed);
        EXPECT_FALSE(queue.isAborted());
    }
}

TEST(BlockingQueueTest, PriorityQueueServesTheHighestFirstAndArrivalOrderWithinOne)
{
    Queue queue(Queue::Priority, 0);
    const std::pair<int32_t, const char*> puts[] = {{1, "one"}, {5, "first five"}, {3, "three"}, {5, "second five"}};
    for (const auto& [priority, name] : puts)
        ASSERT_TRUE(queue.put(name, priority));
    std::vector<std::string> order;
    std::string out;
    // The queue is never closed, so the loop ends on EmptyAndOpen; take in its place would wait
    // for ever after the fourth element.
    while (queue.tryTake(out) == Queue::Taken)
        order.push_back(out);
    EXPECT_EQ(order, (std::vector<std::string>{"first five", "second five", "three", "one"}));
}

TEST(BlockingQueueTest, AnnouncedCountClosesTheQueueAtTheLastElement)
{
    struct Case {
        uint64_t expected;
        bool announceFirst;
        int puts;
        bool closedBeforePuts; // right after the announcement, when it comes first
    };
    const Case cases[] = {
        {0, true, 0, true},  // nothing will come: closed at once
        {3, true, 3, false}, // the third put closes it
        {3, false, 3, true}, // announced after three puts: closed at once
        {3, false, 2, false}, {5, true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.expected << (c.announceFirst ? " first" : " after") << " " << c.puts);
        Queue queue(Queue::List, 0);
        if (c.announceFirst) {
            queue.setExpectedCount(c.expected);
            EXPECT_EQ(queue.isClosed(), c.closedBeforePuts);
        }
        for (int i = 0; i < c.puts; ++i) {
            EXPECT_FALSE(queue.isClosed()) << "closed before put " << i + 1;
            EXPECT_TRUE(queue.put(std::to_string(i)));
        }
        if (!c.announceFirst)
            queue.setExpectedCount(c.expected);
        // Whichever came first, puts or announcement, only the numbers decide: 3 puts of 3 and 0
        // of 0 are complete, 2 of 3 and 2 of 5 are not.
        bool complete = static_cast<uint64_t>(c.puts) >= c.expected;
        EXPECT_EQ(queue.isClosed(), complete);
        // A consumer ends exactly after the announced elements.
        std::string out;
        int taken = 0;
        while (queue.tryTake(out) == Queue::Taken)
            ++taken;
        EXPECT_EQ(taken, c.puts);
        EXPECT_EQ(queue.tryTake(out), complete ? Queue::EmptyAndClosed : Queue::EmptyAndOpen);
    }
}

TEST(BlockingQueueTest, AbortIsToldFromCloseAndResetClearsBothAndEmpties)
{
    Queue queue(Queue::Circular, 3);
    queue.put("kept");
    // One element is already held, so announcing 1 closes the queue at once. The abort below thus
    // meets a closed queue and must still leave its own mark.
    queue.setExpectedCount(1);
    ASSERT_TRUE(queue.isClosed());
    queue.abort();
    EXPECT_TRUE(queue.isAborted());
    std::string out;
    EXPECT_TRUE(queue.take(out)); // an abort still hands out what was held
    EXPECT_FALSE(queue.take(out));

    queue.reset();
    EXPECT_FALSE(queue.isAborted());
    EXPECT_FALSE(queue.isClosed());
    EXPECT_EQ(queue.size(), 0u);
    // The announced count was forgotten: the queue stays open past one element.
    EXPECT_TRUE(queue.put("x"));
    // Had the count of 1 survived the reset, storing x would have closed the queue and this put
    // would be refused.
    EXPECT_TRUE(queue.put("y"));
    EXPECT_FALSE(queue.isClosed());
    EXPECT_EQ(queue.tryTake(out), Queue::Taken);
    EXPECT_EQ(out, "x");
}

TEST(BlockingQueueTest, PutOnAFullQueueWaitsForRoomOrEndsAtClose)
{
    Queue queue(Queue::Circular, 1);
    ASSERT_TRUE(queue.put("first"));
    bool stored = false;
    // The only slot is taken, so this put waits until the take below. If the thread starts late it
    // finds the slot free instead; both orders end with the element stored.
    std::thread producer([&] { stored = queue.put("second"); });
    std::string out;
    ASSERT_TRUE(queue.take(out)); // makes room for the waiting producer
    producer.join();
    EXPECT_TRUE(stored);
    ASSERT_TRUE(queue.take(out));
    EXPECT_EQ(out, "second"); // the ring never dropped an element

    ASSERT_TRUE(queue.put("third"));
    bool refused = false;
    // Nothing is taken any more, so this put can end only through close, whether it is already
    // waiting by then or starts afterwards.
    std::thread blocked([&] { refused = !queue.put("fourth"); });
    queue.close();
    blocked.join();
    EXPECT_TRUE(refused);
}

TEST(BlockingQueueTest, ConsumersOnSeveralThreadsGetEveryElementOnce)
{
    BlockingQueue<int> queue(BlockingQueue<int>::Circular, 2);
    constexpr int kCount = 2000;
    std::vector<int> seen(kCount, 0);
    std::mutex seenLock;
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i)
        consumers.emplace_back([&] {
            int value;
            while (queue.take(value)) {
                std::lock_guard<std::mutex> hold(seenLock);
                ++seen[value];
            }
        });
    // This lets the consumers end: the put of element 2000 closes the queue, and take returns
    // false once it is drained. Without it the joins below would wait for ever.
    queue.setExpectedCount(kCount);
    for (int i = 0; i < kCount; ++i)
        EXPECT_TRUE(queue.put(i));
    for (std::thread& consumer : consumers)
        consumer.join();
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(seen[i], 1) << i;
}

} // namespace
