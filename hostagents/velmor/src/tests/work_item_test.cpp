/*
 * Checks the identity and waiting rules of work items. An item's id is in flight as long as
 * somebody holds the item, and an item is ready once none of the ids it depends on is in flight;
 * so letting go of an item, not running it, ends a wait. The other tests cover the helpers built
 * on these rules, for chaining items, pruning ids and waiting for the end, and the text forms of
 * names, paths and extents.
 */
#include "hostagents/velmor/src/work_item.h"

#include "hostagents/velmor/src/fifo_work_item.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using velmor_testing::dependencyList;
using velmor_testing::FunctionItem;

class WorkItemTest : public velmor_testing::WorkItemTest {};

// Declared in the unnamed namespace so that kindName() can be checked for such a class.
class CopyBlocksWorkItem : public FunctionItem {
public:
    CopyBlocksWorkItem() : FunctionItem(nullptr) {}
};

std::shared_ptr<WorkItem> item() { return std::make_shared<FunctionItem>(nullptr); }

TEST_F(WorkItemTest, IdsGrowAndStayInFlightUntilTheLastHolderLetsGo)
{
    auto first = item();
    auto second = item();
    EXPECT_GT(second->getId(), first->getId());

    auto dependant = item();
    // Only the id is remembered: if the dependant held the item, it would keep its own dependency
    // in flight for good.
    dependant->addDependency(first);
    EXPECT_FALSE(dependant->isReady());
    std::shared_ptr<WorkItem> otherHolder = first;
    first.reset();
    EXPECT_FALSE(dependant->isReady()) << "still held elsewhere";
    otherHolder.reset();
    EXPECT_TRUE(dependant->isReady());
}

TEST_F(WorkItemTest, DependenciesThatCanNeverBeInFlightAreReadyAtOnce)
{
    // Both are held to the end of the test, so that the id of live really is in flight when the
    // last case looks at it.
    auto live = item();
    auto later = item();
    struct Case {
        const char* name;
        std::vector<uint64_t> ids;
        bool ready;
    } cases[] = {
        {"none", {}, true},
        {"never issued", {later->getId() + 1000000}, true},
        {"all ones", {InFlightItems::kNoItem}, true},
        {"all ones and a live item", {InFlightItems::kNoItem, live->getId()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = item();
        it->addDependencies(c.ids);
        EXPECT_EQ(it->isReady(), c.ready);
    }
}

TEST_F(WorkItemTest, DependenciesAreKeptAscendingAndEachOnceHoweverTheyAreAdded)
{
    auto it = item();
    // Gives 7, 19, 40. The second 7 changes nothing, 3 goes to the front and 99 to the end, and of
    // the last group only 55 is new.
    it->addDependencies({40, 7, 40, 19});
    it->addDependency(7);
    it->addDependency(3);
    it->addDependency(99);
    it->addDependencies({19, 55, 3});
    it->addDependencies({});
    EXPECT_EQ(dependencyList(*it), (std::vector<uint64_t>{3, 7, 19, 40, 55, 99}));
    for (uint64_t id : {3, 7, 19, 40, 55, 99})
        EXPECT_TRUE(it->dependsOn(id)) << id;
    // One id below the list, two in gaps between neighbours and one above it.
    for (uint64_t id : {0, 4, 41, 100})
        EXPECT_FALSE(it->dependsOn(id)) << id;
}

TEST_F(WorkItemTest, AppendChainedMakesEachItemWaitForThePreviousOne)
{
    WorkItemList chain;
    for (int i = 0; i < 3; ++i)
        appendChained(chain, item());
    EXPECT_TRUE(chain[0]->dependencies().empty());
    EXPECT_EQ(dependencyList(*chain[1]), std::vector<uint64_t>{chain[0]->getId()});
    // Waits for its direct predecessor only; chain[0] is covered through chain[1].
    EXPECT_EQ(dependencyList(*chain[2]), std::vector<uint64_t>{chain[1]->getId()});
}

TEST_F(WorkItemTest, WaitForWorkItemsToCompleteEndsWhenNothingIsInFlightOrAStopIsAsked)
{
    std::atomic<int32_t> stop{0};
    EXPECT_TRUE(waitForWorkItemsToComplete(stop)) << "nothing in flight";

    // Keeps one id in flight, so the wait can end only through the stop value.
    auto held = item();
    stop = 1;
    EXPECT_FALSE(waitForWorkItemsToComplete(stop)) << "stop already set";

    stop = 0;
    // The item may be released before or after the wait begins; the result has to be true either
    // way.
    auto waiting = std::async(std::launch::async, [&] { return waitForWorkItemsToComplete(stop); });
    held.reset();
    EXPECT_TRUE(waiting.get());
}

TEST_F(WorkItemTest, PruneFinishedIdsKeepsTheLiveIdsInOrder)
{
    auto a = item();
    auto b = item();
    auto c = item();
    // Deliberately not ascending: pruning keeps the caller's order and does not sort.
    std::vector<uint64_t> ids = {c->getId(), a->getId(), b->getId()};
    b.reset();
    pruneFinishedIds(ids);
    EXPECT_EQ(ids, (std::vector<uint64_t>{c->getId(), a->getId()}));
}

TEST_F(WorkItemTest, KindNameIsTheClassName)
{
    CopyBlocksWorkItem copy;
    EXPECT_EQ(copy.kindName(), "class (anonymous namespace)::CopyBlocksWorkItem");
    FifoWorkItem fifo;
    EXPECT_EQ(fifo.kindName(), "class FifoWorkItem");
}

TEST_F(WorkItemTest, DisplayPathsAndExtents)
{
    struct Case {
        const wchar_t* path;
        const char* shown;
    } cases[] = {
        {L"\\dir\\file", "dir\\file"},
        {L"\\\\server\\share", "\\\\server\\share"},
        {L"dir\\file", "dir\\file"},
        {L"C:\\src\\dir\\file", "dir\\file"},
    };
    // With this root, C:\src\dir\file is shown as dir\file. A single leading backslash is dropped,
    // but the pair that begins a server path is kept.
    options->fileSet.sourceRoot = L"C:\\src";
    for (const Case& c : cases)
        EXPECT_EQ(toDisplayPath(c.path), c.shown) << c.shown;
    // The largest 64-bit value must be printed unsigned, not as -1.
    EXPECT_EQ(formatExtent({4096, 18446744073709551615u}), "{4096, 18446744073709551615}");
}

} // namespace
