#pragma once
// Items that run strictly one after another, queued as one item: the items of one file (create, copy, verify,
// metadata), or those of a few small files gathered by a producer thread (WorkBatch). Each queued alone would cost a
// hand-off through the queue (a lock, and often a wake-up) for what one worker can run straight on. The parts keep
// their own ids, so whatever waits for one of them waits as before; each part runs and fails as a queued item would
// (runWorkItem), and leaves flight as soon as it is done.
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_item_execution.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ChainWorkItem : public WorkItem {
public:
    // Each part may wait only for parts before it and for items outside the list; the chain waits for the latter.
    explicit ChainWorkItem(WorkItemList parts);

    // Whether each item waits only for the one before it (besides the first one's dependencies, which the later ones
    // may name again: they are all gone once the first is ready).
    static bool isChain(const WorkItemList& items);
    // The list as one chain when it is one of at least two items; otherwise nullptr.
    static std::shared_ptr<ChainWorkItem> tryMake(const WorkItemList& items);

    // Runs the parts in order, each as a queued item; stops at a fatal one, or before the next part once another
    // worker has failed. The last part's outcome.
    WorkItemResult runParts(const std::atomic<int32_t>& workerFailure);
    // Runs the parts outside a worker (a part's failure is thrown).
    void execute() override;
    // The record of the part to run next.
    std::shared_ptr<WorkItemData> getData() const override;

    size_t partCount() const { return parts_.size(); }

private:
    WorkItemList parts_;
    size_t next_ = 0;
};
