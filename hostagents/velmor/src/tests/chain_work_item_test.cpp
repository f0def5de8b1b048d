/*
 * Checks how a list of work items for one file is joined into a single chain item and run as one.
 * tryMake accepts a list in which each item waits for the one before, and the chain takes over
 * what the first item waits for. Running it executes the parts in order, and each part leaves the
 * in-flight set as soon as it is done. The fixture's items append a letter to a shared string, so
 * the string shows which parts ran. Tests drop their own item list before running, since a
 * reference held there could keep a finished part in flight.
 */
#include "hostagents/velmor/src/chain_work_item.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"
#include "hostagents/velmor/src/work_item_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor_chain_test {

using velmor_testing::engineFailure;
using velmor_testing::FunctionItem;

class ChainWorkItemTest : public velmor_testing::WorkItemTest {
protected:
    // One data object serves all items of a chain, so a failure that one part marks on the file is
    // seen by the parts after it.
    std::shared_ptr<WorkItemData> fileData()
    {
        return std::make_shared<WorkItemData>(kSource, kTarget, std::make_shared<File>(kSource),
                                              std::make_shared<File>(kTarget), FileMetadata(), FileMetadata());
    }
    // Three chained items of one file that note their turn in `ran`; the middle one runs `middle`.
    WorkItemList chainOfThree(std::function<void()> middle, std::shared_ptr<WorkItemData> data)
    {
        WorkItemList items;
        appendChained(items, std::make_shared<FunctionItem>([this] { ran += "a"; }, data));
        appendChained(items, std::make_shared<FunctionItem>(
                                 [this, middle] {
                                     ran += "b";
                                     if (middle)
                                         middle();
                                 },
                                 data));
        appendChained(items, std::make_shared<FunctionItem>([this] { ran += "c"; }, data));
        return items;
    }

    const std::wstring kSource = L"C:\\src\\dir\\a.txt";
    const std::wstring kTarget = L"E:\\stage\\dir\\a.txt";
    std::string ran;
    // Zero means that no worker has failed; a chain run with it is not stopped from outside.
    std::atomic<int32_t> noFailureYet{0};
};

TEST_F(ChainWorkItemTest, OnlyAListWhoseItemsEachWaitForTheOneBeforeIsChained)
{
    auto outside = std::make_shared<FunctionItem>(nullptr);
    auto data = fileData();

    WorkItemList chained = chainOfThree(nullptr, data);
    chained.front()->addDependency(outside);
    // The list's dependencies, named again by every item (as the walk adds them), keep it a chain.
    for (const auto& item : chained)
        item->addDependency(outside);
    auto chain = ChainWorkItem::tryMake(chained);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->partCount(), 3u);
    EXPECT_EQ(chain->dependencies(), chained.front()->dependencies());
    EXPECT_FALSE(chain->isReady()) << "the chain waits for what its first item waits for";

    WorkItemList single{std::make_shared<FunctionItem>(nullptr)};
    EXPECT_FALSE(ChainWorkItem::tryMake(single));
    EXPECT_FALSE(ChainWorkItem::tryMake(WorkItemList{}));

    // Pieces of a large file: both wait for the first item, not for each other.
    WorkItemList fanned = chainOfThree(nullptr, data);
    fanned[2]->addDependency(fanned[0]);
    EXPECT_FALSE(ChainWorkItem::tryMake(fanned));
    // A later item that waits for something outside the list (another name of a hard link, say).
    WorkItemList waiting = chainOfThree(nullptr, data);
    // The first item does not wait for this one, so the chain as a whole would not either, and the
    // middle part could start too early. Above, the same dependency was harmless because the first
    // item named it too.
    waiting[1]->addDependency(outside);
    EXPECT_FALSE(ChainWorkItem::tryMake(waiting));
    // Unordered: the second item does not wait for the first.
    WorkItemList loose{std::make_shared<FunctionItem>(nullptr), std::make_shared<FunctionItem>(nullptr)};
    EXPECT_FALSE(ChainWorkItem::tryMake(loose));
}

TEST_F(ChainWorkItemTest, PartsRunInOrderAndEachLeavesFlightAsItIsDone)
{
    // Filled after the items are made but before the chain runs; the middle part's lambda holds
    // the vector by reference and so finds the ids when its turn comes.
    std::vector<uint64_t> ids;
    bool firstGoneDuringMiddle = false, lastThereDuringMiddle = false;
    WorkItemList items = chainOfThree(
        [&] {
            firstGoneDuringMiddle = InFlightItems::noneInFlight({ids[0]});
            lastThereDuringMiddle = !InFlightItems::noneInFlight({ids[2]});
        },
        fileData());
    for (const auto& item : items)
        ids.push_back(item->getId());
    auto chain = ChainWorkItem::tryMake(items);
    ASSERT_TRUE(chain);
    // Drops the test's references, leaving the parts to the chain, so that the first can be gone
    // while the middle one runs.
    items.clear();

    WorkItemResult result = runWorkItem(*chain, noFailureYet);
    EXPECT_EQ(result.outcome, WorkItemOutcome::Done);
    EXPECT_EQ(ran, "abc");
    EXPECT_TRUE(firstGoneDuringMiddle) << "a part's dependants need not wait for the rest of the chain";
    EXPECT_TRUE(lastThereDuringMiddle);
    EXPECT_TRUE(InFlightItems::noneInFlight({ids[0], ids[1], ids[2]}));
}

TEST_F(ChainWorkItemTest, AFailureEndsTheChainAsItWouldEndTheFilesQueuedItems)
{
    struct Case {
        const char* name;
        bool live;             // a live job ignores the failure and marks the file
        int32_t otherWorker;   // another worker's failure, set while the middle part runs
        const char* ran;
        WorkItemOutcome outcome;
    };
    const Case cases[] = {
        {"ignored: later parts are skipped", true, 0, "ab", WorkItemOutcome::Skipped},
        {"fatal: the chain stops", false, 0, "ab", WorkItemOutcome::Fatal},
        {"another worker failed: no further part starts", true, 9, "ab", WorkItemOutcome::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        options->sourcePath = L"C:\\src";
        options->targetPath = L"E:\\stage";
        // An empty snapshot path with snapshotJob off makes the job a live one, where a file's
        // failure is ignored; with a snapshot the same failure is fatal.
        options->snapshotPath = c.live ? L"" : L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
        options->snapshotJob = !c.live;
        std::atomic<int32_t> workerFailure{0};
        auto data = fileData();
        std::function<void()> middle;
        // In the third case the middle part succeeds but sets the shared failure to 9 on its way.
        // The chain checks it before the next part, so c does not run, yet the outcome is Done
        // because no part of its own failed.
        if (c.otherWorker != 0)
            middle = [&] { workerFailure = c.otherWorker; };
        else
            middle = [this] { throw engineFailure(5, "ReadFile", kSource); };
        WorkItemList items = chainOfThree(middle, data);
        // Taken while the list still holds the item; the id is needed after both the list and the
        // chain have let it go.
        const uint64_t lastId = items.back()->getId();
        auto chain = ChainWorkItem::tryMake(items);
        ASSERT_TRUE(chain);
        items.clear();
        WorkItemResult result = runWorkItem(*chain, workerFailure);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(result.outcome, c.outcome);
        if (c.outcome == WorkItemOutcome::Fatal) {
            EXPECT_NE(result.code, 0);
        }
        chain.reset();
        EXPECT_TRUE(InFlightItems::noneInFlight({lastId})) << "a part never run leaves flight with the chain";
    }
}

} // namespace velmor_chain_test
