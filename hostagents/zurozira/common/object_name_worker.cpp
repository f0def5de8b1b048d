#include "hostagents/zurozira/common/object_name_worker.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/thread_start.h"

#include <condition_variable>
#include <mutex>

struct ObjectNameWorker::State {
    QueryFn queryName;
    CloseFn close;
    std::mutex mutex;
    std::condition_variable changed;
    platform::HANDLE pending = nullptr;
    bool requested = false;
    bool answered = false;
    bool stop = false;
    bool abandoned = false;
    std::wstring result;
};

ObjectNameWorker::ObjectNameWorker(QueryFn query, CloseFn close) : state_(std::make_shared<State>())
{
    state_->queryName = query;
    state_->close = close;
    platform::startThread(
        thread_, [state = state_] { run(state); }, "ObjectNameWorker");
}

ObjectNameWorker::~ObjectNameWorker()
{
    if (abandoned_ || !thread_.joinable())
        return; // detached (it ends when its query returns), or never started
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
    thread_.join();
}

void ObjectNameWorker::run(std::shared_ptr<State> state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->requested || state->stop; });
        if (state->stop)
            return;
        platform::HANDLE handle = state->pending;
        state->requested = false;
        lock.unlock(); // never held while asking: the query may take as long as it likes
        std::wstring name;
        if (state->queryName(handle, platform::kObjectNameInformation, name) != platform::STATUS_SUCCESS)
            name.clear();
        lock.lock();
        if (state->abandoned) {
            lock.unlock();
            state->close(handle); // the caller gave up and left the handle to this thread
            return;
        }
        state->result = std::move(name);
        state->answered = true;
        state->changed.notify_all();
    }
}

bool ObjectNameWorker::query(platform::HANDLE handle, std::wstring& name, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->pending = handle;
    state_->requested = true;
    state_->answered = false;
    state_->result.clear();
    state_->changed.notify_all();
    // The limit is measured on the platform clock; the condition is polled in short real slices so that a clock
    // moved by a test is noticed too.
    const auto deadline = platform::clock().steadyNow() + limit;
    while (!state_->answered) {
        if (platform::clock().steadyNow() >= deadline) {
            state_->abandoned = true;
            abandoned_ = true;
            lock.unlock();
            thread_.detach();
            return false;
        }
        state_->changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    state_->answered = false;
    name = std::move(state_->result);
    state_->result.clear();
    return true;
}
