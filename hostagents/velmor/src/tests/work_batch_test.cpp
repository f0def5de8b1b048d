/*
 * Checks that the short item chains of small files are merged into one ChainWorkItem before they
 * reach the WorkQueue. add() empties a list it takes over and leaves unsuitable lists untouched
 * with the caller; a full batch or flush() then queues the merged item. That item waits only for
 * ids outside the batch and runs its parts in the order they were added. Since an id is in flight
 * while its item is held, the tests use ids to see whether items were let go of.
 */
#include "hostagents/velmor/src/work_batch.h"

#include "hostagents/velmor/src/chain_work_item.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"
#include "hostagents/velmor/src/work_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor_batch_test {

using velmor_testing::dependencyList;
using velmor_testing::FunctionItem;

class WorkBatchTest : public velmor_testing::WorkItemTest {
protected:
    // A file's two chained items that note their name in `ran`, waiting for `after` when given.
    WorkItemList file(const std::string& name, std::shared_ptr<WorkItem> after = nullptr)
    {
        WorkItemList items;
        appendChained(items, std::make_shared<FunctionItem>([this, name] { ran += name + "1 "; }));
        appendChained(items, std::make_shared<FunctionItem>([this, name] { ran += name + "2 "; }));
        if (after) {
            // Both items wait for it, not just the first, so the merged chain has to fold two
            // equal outside ids into one.
            for (const auto& item : items)
                item->addDependency(after);
        }
        return items;
    }
    std::string ran;
    std::atomic<int32_t> noFailureYet{0};
};

TEST_F(WorkBatchTest, SmallFilesChainsAreQueuedAsOneItemThatWaitsOnlyForWhatIsOutside)
{
    WorkQueue queue;
    WorkBatch batch(queue);
    auto outside = std::make_shared<FunctionItem>(nullptr);
    WorkItemList a = file("a", outside);
    WorkItemList b = file("b");
    // b's first item waits for a's last: a part may wait for an earlier part.
    b.front()->addDependency(a.back());
    // Read now, because add() empties the list.
    const uint64_t bLast = b.back()->getId();
    ASSERT_TRUE(batch.add(a, 100));
    ASSERT_TRUE(batch.add(b, 100));
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(queue.size(), 0u) << "gathered until flushed";

    // Left to the caller: a large file, a list that is no chain, a single item.
    WorkItemList large = file("large");
    // The second and third items both wait for the first, and the third does not wait for the
    // second, so the order is not a single chain.
    WorkItemList fanned = file("fanned");
    fanned.push_back(std::make_shared<FunctionItem>(nullptr));
    fanned.back()->addDependency(fanned.front());
    WorkItemList single{std::make_shared<FunctionItem>(nullptr)};
    // add() returns true for these as well; only the unchanged size tells the caller that the
    // items are still its own to queue.
    for (WorkItemList* left : {&large, &fanned, &single}) {
        const size_t size = left->size();
        // A file of exactly kFileBytes already counts as large.
        ASSERT_TRUE(batch.add(*left, left == &large ? WorkBatch::kFileBytes : 1));
        EXPECT_EQ(left->size(), size);
    }

    ASSERT_TRUE(batch.flush());
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_TRUE(batch.flush()) << "nothing left to queue";
    EXPECT_EQ(queue.size(), 1u);
    const uint64_t outsideId = outside->getId();
    // Dropping the last holder ends the wait for this id, so its value had to be copied first.
    outside.reset();
    std::shared_ptr<WorkItem> item;
    ASSERT_TRUE(queue.get(item));
    std::shared_ptr<ChainWorkItem> chain = std::dynamic_pointer_cast<ChainWorkItem>(item);
    item.reset();
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->partCount(), 4u);
    EXPECT_EQ(dependencyList(*chain), std::vector<uint64_t>{outsideId});
    EXPECT_EQ(runWorkItem(*chain, noFailureYet).outcome, WorkItemOutcome::Done);
    EXPECT_EQ(ran, "a1 a2 b1 b2 ");
    // The chain itself is still held here, so its parts must have been released by running them.
    EXPECT_TRUE(InFlightItems::noneInFlight({bLast}));
}

TEST_F(WorkBatchTest, AFullBatchIsQueuedAtOnceAndAClosedQueueRefusesIt)
{
    WorkQueue queue;
    {
        WorkBatch batch(queue);
        // The add that brings the batch to kFiles queues it without a flush; the file after that
        // starts a new batch.
        for (size_t i = 0; i < WorkBatch::kFiles; ++i) {
            WorkItemList items = file(std::to_string(i));
            ASSERT_TRUE(batch.add(items, 1));
        }
        EXPECT_EQ(queue.size(), 1u);
        WorkItemList more = file("more");
        ASSERT_TRUE(batch.add(more, 1));
        EXPECT_EQ(queue.size(), 1u);
        ASSERT_TRUE(batch.flush());
        EXPECT_EQ(queue.size(), 2u);
    }
    queue.close();
    WorkBatch batch(queue);
    WorkItemList items = file("late");
    const uint64_t last = items.back()->getId();
    // Gathering does not depend on the queue being open, so the refusal shows up only when flush()
    // returns false.
    ASSERT_TRUE(batch.add(items, 1));
    EXPECT_FALSE(batch.flush());
    EXPECT_TRUE(InFlightItems::noneInFlight({last})) << "what the queue refused is let go of";
}

} // namespace velmor_batch_test
