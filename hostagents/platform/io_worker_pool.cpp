#include "hostagents/platform/io_worker_pool.h"

#include "hostagents/platform/thread_start.h"

namespace platform {

IoWorkerPool& IoWorkerPool::instance()
{
    // Never destroyed: a worker may still wait on it while the program's statics are torn down.
    static IoWorkerPool* pool = new IoWorkerPool;
    return *pool;
}

bool IoWorkerPool::run(std::function<void()> task)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Each queued task needs a worker of its own; the new one waits for the lock and then finds its task.
    if (idle_ < tasks_.size() + 1 && !startDetachedThread([this] { work(); }, "IoWorkerPool"))
        return false;
    tasks_.push_back(std::move(task));
    queued_.notify_one();
    return true;
}

void IoWorkerPool::work()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        while (tasks_.empty()) {
            ++idle_;
            queued_.wait(hold);
            --idle_;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        hold.unlock();
        task();
        task = nullptr; // what the task holds goes before the worker waits again
        hold.lock();
    }
}

} // namespace platform
