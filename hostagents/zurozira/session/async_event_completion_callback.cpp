#include "hostagents/zurozira/session/async_event_completion_callback.h"

#include "hostagents/platform/clock.h"

#include <algorithm>

namespace {

// A wait looks at the set this often: the clock's sleep is what passes the time, so that a test's clock (whose
// sleeps take no time) runs a wait of minutes at once, while a real wait notices a result within this delay.
constexpr std::chrono::milliseconds kLookInterval(50);

} // namespace

template <typename T>
AsyncEventCompletionCallback<T>::AsyncEventCompletionCallback() : ACE_Future_Set<T>(&notifications_)
{}

template <typename T>
AsyncEventCompletionCallback<T>::~AsyncEventCompletionCallback()
{
    futures_.clear();
}

template <typename T>
void AsyncEventCompletionCallback<T>::addFuture(ACE_Future<T>& future)
{
    this->insert(future);
}

template <typename T>
bool AsyncEventCompletionCallback<T>::isEmpty() const
{
    return this->is_empty() != 0;
}

template <typename T>
ACE_Future<T> AsyncEventCompletionCallback<T>::createFuture()
{
    ACE_Future<T> future;
    addFuture(future);
    futures_.push_back(future);
    return future;
}

template <typename T>
int AsyncEventCompletionCallback<T>::nextResult(T& value, Deadline deadline)
{
    platform::Clock& clock = platform::clock();
    for (;;) {
        if (!notifications_.is_empty()) {
            // An absolute time long past: take the readable future, never block.
            ACE_Time_Value immediately(ACE_Time_Value::zero);
            ACE_Future<T> ready;
            if (this->next_readable(ready, &immediately) == 1) {
                ready.get(value);
                return 0;
            }
        }
        if (isEmpty())
            return 1;
        const auto now = clock.steadyNow();
        if (now >= deadline)
            return 1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        clock.sleepFor(std::min(left, kLookInterval));
    }
}

template class AsyncEventCompletionCallback<ExecutionContext>;
template class AsyncEventCompletionCallback<ExecutionResult>;
