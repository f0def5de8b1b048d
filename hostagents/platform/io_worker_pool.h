#pragma once
// The threads that carry out overlapped reads and writes. Starting and joining a thread for every operation costs
// about as much as moving a block on a fast disk, so workers stay and wait for the next operation. One more worker
// is started only when every worker is busy: an operation that blocks for long (a pipe nobody writes to) never
// holds up the others. The pool lives as long as the process; its workers are never joined.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

class IoWorkerPool {
public:
    // The process's pool.
    static IoWorkerPool& instance();

    // Runs the task on an idle worker, or on a new one when none is idle. False, with the task dropped (never run)
    // and the last error set, when a new worker was needed and no thread could be started for it.
    bool run(std::function<void()> task);

private:
    IoWorkerPool() = default;
    void work();

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
    size_t idle_ = 0; // workers waiting for a task
};

} // namespace platform
