#pragma once
// A ThreadPool whose unbounded job queue serves the highest priority first (arrival order within a priority).
#include "hostagents/velmor/src/thread_pool.h"

#include <utility>

class PriorityThreadPool : public ThreadPool {
public:
    explicit PriorityThreadPool(size_t threadCount, Hook startHook = {})
        : ThreadPool(threadCount, JobQueue::Priority, 0, std::move(startHook))
    {}
};
