/*
 * Gathers the item chains of small files and queues them as one combined item.
 */
#include "hostagents/velmor/src/work_batch.h"

#include "hostagents/velmor/src/chain_work_item.h"
#include "hostagents/velmor/src/work_queue.h"

bool WorkBatch::add(WorkItemList& items, uint64_t bytes)
{
    // Items that stay in the list were not taken and remain the caller's to queue.
    if (bytes >= kFileBytes || items.size() < 2 || !ChainWorkItem::isChain(items))
        return true;
    parts_.insert(parts_.end(), items.begin(), items.end());
    items.clear();
    if (++files_ >= kFiles)
        return flush();
    return true;
}

bool WorkBatch::flush()
{
    if (parts_.empty())
        return true;
    WorkItemList batch{std::make_shared<ChainWorkItem>(std::move(parts_))};
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before reuse.
    parts_.clear();
    files_ = 0;
    return queue_.addAll(batch);
}
