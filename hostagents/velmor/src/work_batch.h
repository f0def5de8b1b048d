#pragma once
// The chains of a few small files that one producer thread analysed in a row, queued as one item: a file of a few
// KiB costs less to copy than its hand-off to a worker. Nothing queued may wait for an item still gathered here (the
// queue could fill with items that wait for what cannot be queued), so whatever is queued alone goes after a flush.
#include "hostagents/velmor/src/work_item.h"

#include <cstdint>

class WorkQueue;

class WorkBatch {
public:
    // A file of this many bytes or more is queued on its own: its copy is worth a worker of its own.
    static constexpr uint64_t kFileBytes = 1 << 20;
    static constexpr size_t kFiles = 16;

    explicit WorkBatch(WorkQueue& queue) : queue_(queue) {}
    // What is gathered and not queued goes (its ids leave flight).
    ~WorkBatch() = default;
    WorkBatch(const WorkBatch&) = delete;
    WorkBatch& operator=(const WorkBatch&) = delete;

    // Takes the items of one file when they form a chain and the file is small (the list is then empty), queueing
    // the batch once it is full; false when the queue refused it.
    bool add(WorkItemList& items, uint64_t bytes);
    // Queues what is gathered, as one item; false when the queue refused it.
    bool flush();

private:
    WorkQueue& queue_;
    WorkItemList parts_;
    size_t files_ = 0;
};
