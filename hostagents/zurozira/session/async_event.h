#pragma once
// One future that a queued call sets when it has finished; shared between the running call and the waiting state.
#include <ace/Future.h>

template <typename T>
class AsyncEvent {
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    ACE_Future<T>& getFuture() { return future_; }

private:
    ACE_Future<T> future_;
};
