/*
 * Lets one worker run several dependent items back to back as a single queue entry. The
 * constructor lifts the dependencies that point outside the list onto the chain, so the queue
 * holds the whole chain back until they are met. runParts and execute then both advance next_,
 * which marks the part getData reports.
 */
#include "hostagents/velmor/src/chain_work_item.h"

#include "hostagents/velmor/src/work_queue.h"

#include <algorithm>
#include <vector>

// The chain holds no record of its own: a file's record (and its pooled handles) goes with its last part.
ChainWorkItem::ChainWorkItem(WorkItemList parts) : WorkItem(nullptr), parts_(std::move(parts))
{
    // Sorted ids allow the binary search below, which tells inner dependencies from outer ones.
    std::vector<uint64_t> inside;
    inside.reserve(parts_.size());
    for (const std::shared_ptr<WorkItem>& part : parts_)
        inside.push_back(part->getId());
    std::sort(inside.begin(), inside.end());
    std::vector<uint64_t> outside;
    for (const std::shared_ptr<WorkItem>& part : parts_) {
        for (uint64_t id : part->dependencies()) {
            if (!std::binary_search(inside.begin(), inside.end(), id))
                outside.push_back(id);
        }
    }
    // With parts 10 and 11, where 11 waits for 10 and for 5, the chain itself waits for 5.
    addDependencies(outside);
}

bool ChainWorkItem::isChain(const WorkItemList& items)
{
    if (items.empty())
        return false;
    const WorkItem& first = *items.front();
    for (size_t i = 1; i < items.size(); ++i) {
        const uint64_t previous = items[i - 1]->getId();
        if (!items[i]->dependsOn(previous))
            return false;
        for (uint64_t id : items[i]->dependencies()) {
            if (id != previous && !first.dependsOn(id))
                return false;
        }
    }
    return true;
}

std::shared_ptr<ChainWorkItem> ChainWorkItem::tryMake(const WorkItemList& items)
{
    // A single item gains nothing from being wrapped, so the caller gets nullptr and queues it as
    // it is.
    if (items.size() < 2 || !isChain(items))
        return nullptr;
    return std::make_shared<ChainWorkItem>(items);
}

std::shared_ptr<WorkItemData> ChainWorkItem::getData() const
{
    return next_ < parts_.size() ? parts_[next_]->getData() : nullptr;
}

WorkItemResult ChainWorkItem::runParts(const std::atomic<int32_t>& workerFailure)
{
    WorkItemResult result{WorkItemOutcome::Done, 0};
    while (next_ < parts_.size()) {
        // Leaves the remaining parts unrun and returns the last outcome, or Done if no part ran.
        if (workerFailure.load() != 0)
            break;
        result = runWorkItem(*parts_[next_], workerFailure);
        // As a worker lets go of an item it ran: its dependants are found by this worker's next take.
        WorkQueue::release(parts_[next_]);
        // Advances before the fatal check, so a part that ended fatally is not run again.
        ++next_;
        if (result.outcome == WorkItemOutcome::Fatal)
            break;
    }
    return result;
}

void ChainWorkItem::execute()
{
    while (next_ < parts_.size()) {
        // next_ moves on after the part is finished and released, so a throw leaves it at the
        // failing part.
        parts_[next_]->execute();
        parts_[next_]->finish();
        WorkQueue::release(parts_[next_]);
        ++next_;
    }
}
