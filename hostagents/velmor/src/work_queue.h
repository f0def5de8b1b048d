#pragma once
// The bounded queue between the producer and the I/O workers. The producer runs at most 200 items ahead of the
// workers (it may enumerate millions of files); a worker takes the oldest item whose dependencies have all gone,
// so a blocked item never holds back ready items behind it. Once closed the queue refuses adds but still hands out
// what it holds.
//
// Wake-ups cost a system call each, and a file's copy is a chain of several items: a waiting taker is woken only
// when there is an item it can take. An add wakes one when the item added is ready; a take wakes one more when
// another ready item is left. An item becomes ready only when the last of its dependencies is destroyed: a worker
// that lets go of the item it ran (release) looks for the next one itself, and the end of an item anywhere else
// (a producer's list, a test) wakes every taker of every queue, so that none sleeps beside a ready item.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "hostagents/velmor/src/work_item.h"

class WorkQueue {
public:
    static constexpr size_t kCapacity = 200;

    WorkQueue();
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Blocks while the queue is full; false, without queueing, when it is or becomes closed.
    bool add(std::shared_ptr<WorkItem> item);
    // Adds in list order, clearing each entry once queued; false at the first refusal (the rest stay in the list).
    bool addAll(WorkItemList& items);
    // The oldest ready item (what item held is let go of first); blocks while none is ready; false only once the
    // queue is closed and empty.
    bool get(std::shared_ptr<WorkItem>& item);
    // Refuses further adds and wakes every waiter.
    void close();
    // Wakes every worker waiting for a ready item: a finished item may have made others ready.
    void wakeAllWorkers();
    // Lets go of an item this thread took, before it calls get again: the ids this makes leave flight are found by
    // that get, so the release wakes nobody.
    static void release(std::shared_ptr<WorkItem>& item);
    // Called as an item ends (WorkItem's destructor): wakes the takers of every queue, unless the item ends in a
    // release.
    static void itemEnded();

    size_t size();
    bool isClosed();
    // Time the queue stood empty before an item was added, and the queue's age, in microseconds.
    uint64_t idleMicroseconds();
    uint64_t elapsedMicroseconds();

private:
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<std::shared_ptr<WorkItem>> items_;
    bool closed_ = false;
    // Takers waiting in get.
    size_t waiting_ = 0;
    int64_t createdAt_;
    int64_t lastEmptyAt_;
    uint64_t idleMicroseconds_ = 0;
};
