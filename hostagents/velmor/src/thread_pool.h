#pragma once
// N worker threads taking jobs from one BlockingQueue. Every job is a detail::Task, so a job's exception is kept
// for its collector and never reaches a worker. A pool can be paused and quiesced (every queued job run, the
// workers parked) and then used again; destroying it runs what is still queued before the workers end.
#include "hostagents/velmor/src/blocking_queue.h"
#include "hostagents/velmor/src/task.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

class ThreadPool {
public:
    using Job = std::function<void()>;
    using JobQueue = BlockingQueue<Job>;
    // Run by every worker at its start and at its end (either may be empty).
    using Hook = std::function<void()>;

    ThreadPool(size_t threadCount, JobQueue::Type queueType, uint64_t queueCapacity, Hook startHook = {},
               Hook stopHook = {});
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the function (waiting while a bounded queue is full); the caller collects it with get.
    template <typename F>
    std::shared_ptr<detail::Task<std::invoke_result_t<F>>> submit(F function, int32_t priority = 0)
    {
        auto task = std::make_shared<detail::Task<std::invoke_result_t<F>>>(std::move(function));
        enqueue([task] { task->run(); }, priority);
        return task;
    }

    // Queues the function; once it has run, its task is put into completionQueue (the worker waits while that
    // queue is full), where the caller collects it.
    template <typename F>
    void submit(F function, BlockingQueue<std::shared_ptr<detail::Task<std::invoke_result_t<F>>>>& completionQueue,
                int32_t priority = 0)
    {
        auto task = std::make_shared<detail::Task<std::invoke_result_t<F>>>(std::move(function));
        auto* completed = &completionQueue;
        enqueue(
            [task, completed] {
                task->run();
                completed->put(task);
            },
            priority);
    }

    // Every submission so far, refused ones included.
    uint64_t submittedCount() const { return submittedCount_.load(); }
    size_t threadCount() const { return threadCount_; }

    // Starts a pause: the workers finish what is queued and then park instead of ending. Submissions are refused
    // until quiesce.
    void pause();
    // Waits until every job queued before the pause has run and all workers are parked, then opens the queue and
    // wakes the workers for new submissions.
    void quiesce();

private:
    // Counts the submission first (it stays counted when refused), then queues the job.
    void enqueue(Job job, int32_t priority);
    void workerLoop();
    // Closes the pool and joins the workers after they have drained the queue.
    void stopWorkers();
    void park();

    const size_t threadCount_;
    Hook startHook_;
    Hook stopHook_;
    JobQueue jobs_;
    std::mutex poolMutex_;
    std::condition_variable poolCondition_;
    uint64_t idleCount_ = 0;
    std::atomic<bool> closed_{false};
    std::atomic<bool> paused_{false};
    std::atomic<uint64_t> submittedCount_{0};
    std::vector<std::thread> workers_;
};
