/*
 * Runs queued jobs on a fixed set of threads, with one loop serving both shutdown and pause.
 * Either one closes the queue; when a take then fails, closed_ tells the worker to end, and
 * otherwise it parks on poolCondition_. The calls pause and quiesce belong together: the second
 * waits for idleCount_ to reach the thread count, reopens the queue and lets the workers go.
 */
#include "hostagents/velmor/src/thread_pool.h"

#include <stdexcept>
#include <utility>

ThreadPool::ThreadPool(size_t threadCount, JobQueue::Type queueType, uint64_t queueCapacity, Hook startHook,
                       Hook stopHook)
    : threadCount_(threadCount), startHook_(std::move(startHook)), stopHook_(std::move(stopHook)),
      jobs_(queueType, queueCapacity)
{
    workers_.reserve(threadCount);
    try {
        for (size_t i = 0; i < threadCount; ++i)
            workers_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // The threads already started must end before the members they use go away.
        stopWorkers();
        throw;
    }
}

ThreadPool::~ThreadPool() { stopWorkers(); }

void ThreadPool::stopWorkers()
{
    closed_.exchange(true);
    jobs_.close();
    {
        // closed_ changes without this mutex, so taking it here ensures that a worker which has
        // just found the predicate false is already waiting when the notification comes.
        std::lock_guard<std::mutex> hold(poolMutex_);
        poolCondition_.notify_all();
    }
    // Workers drain the queue before they see the end, so every job queued before this point runs.
    for (std::thread& worker : workers_)
        worker.join();
}

void ThreadPool::enqueue(Job job, int32_t priority)
{
    submittedCount_.fetch_add(1);
    if (!jobs_.put(std::move(job), priority))
        throw std::runtime_error("ThreadPool submission failed since the thread pool is already closed");
}

void ThreadPool::workerLoop()
{
    if (startHook_)
        startHook_();
    for (;;) {
        Job job;
        if (jobs_.take(job)) {
            job();
            job = nullptr;
            continue;
        }
        if (closed_.load())
            break;
        park();
    }
    if (stopHook_)
        stopHook_();
}

void ThreadPool::park()
{
    std::unique_lock<std::mutex> hold(poolMutex_);
    if (++idleCount_ == threadCount_)
        poolCondition_.notify_all();
    poolCondition_.wait(hold, [this] { return !paused_.load() || closed_.load(); });
    --idleCount_;
    poolCondition_.notify_all();
}

void ThreadPool::pause()
{
    // Set before the close: a worker whose take fails must find the pause in place, or park would
    // let it straight through.
    paused_.exchange(true);
    jobs_.close();
}

void ThreadPool::quiesce()
{
    if (paused_.load()) {
        std::unique_lock<std::mutex> hold(poolMutex_);
        poolCondition_.wait(hold, [this] { return idleCount_ == threadCount_ || closed_.load(); });
    }
    jobs_.reset();
    {
        std::lock_guard<std::mutex> hold(poolMutex_);
        paused_.exchange(false);
        poolCondition_.notify_all();
    }
    std::unique_lock<std::mutex> hold(poolMutex_);
    // Waits until the workers have left park, so the next pause counts its idle workers from zero.
    poolCondition_.wait(hold, [this] { return idleCount_ == 0 || closed_.load(); });
}
