/*
 * Checks the fixed-size ring at its edges: no slots, no elements, a full ring and a ring emptied
 * and used again. The exception types and texts are compared exactly, so rewording one breaks a
 * test.
 */
#include "hostagents/velmor/src/circular_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

TEST(CircularQueueTest, RefusesZeroCapacityAndEmptyAccess)
{
    try {
        CircularQueue<int> ring(0);
        FAIL() << "a ring without slots was made";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CircularQueue requires a non-zero size");
    }
    CircularQueue<int> ring(2);
    try {
        ring.front();
        FAIL();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "front() called on an empty CircularQueue");
    }
    try {
        ring.pop();
        FAIL();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "pop() called on an empty CircularQueue");
    }
}

TEST(CircularQueueTest, KeepsOrderAcrossTheWrapAndDropsTheOldestWhenFull)
{
    // The elements can only be moved, so push() must not need a copy.
    CircularQueue<std::unique_ptr<std::string>> ring(3);
    for (const char* text : {"a", "b", "c", "d"}) // "d" overwrites "a"
        ring.push(std::make_unique<std::string>(text));
    EXPECT_EQ(ring.count(), 3u);
    std::string order;
    while (!ring.empty()) {
        order += *ring.front();
        ring.pop();
    }
    EXPECT_EQ(order, "bcd");
    // After four pushes and three pops the positions have wrapped, and the emptied ring must still
    // take and return a new element.
    ring.push(std::make_unique<std::string>("e"));
    EXPECT_EQ(*ring.front(), "e");
}

} // namespace
