#pragma once
// The futures a waiting job state still has to read: the "started" notices (ExecutionContext) of the calls it
// queued, or their "finished" results (ExecutionResult). Service threads set the futures; each future that is set
// queues itself as readable, and the state takes them one by one with nextResult. Provided for those two types.
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future_Set.h>

#include <chrono>
#include <vector>

// The queue on which futures that were set announce themselves. A base of its own, so that it is made before the
// set that uses it and goes only after the set has stopped observing its futures.
class FutureNotificationQueue {
protected:
    ACE_Message_Queue<ACE_SYNCH> notifications_;
};

template <typename T>
class AsyncEventCompletionCallback : private FutureNotificationQueue, public ACE_Future_Set<T> {
public:
    // The time base of deadlines: the platform clock's steady time, so that a test's clock runs the waits at once.
    using Deadline = std::chrono::steady_clock::time_point;

    AsyncEventCompletionCallback();
    // Lets go of the futures it made; the set stops observing the futures it still holds.
    ~AsyncEventCompletionCallback() override;

    // Adds the future to the set (once) and observes it; a future that is set already is readable at once.
    virtual void addFuture(ACE_Future<T>& future);
    // No future of the set is left unread.
    virtual bool isEmpty() const;
    // A new, unset future of the set, for one queued call.
    virtual ACE_Future<T> createFuture();
    // Waits until the deadline for the next future of the set to become readable: 0 with its value (the future
    // leaves the set), or 1 when the deadline passed or the set is empty.
    virtual int nextResult(T& value, Deadline deadline);

private:
    std::vector<ACE_Future<T>> futures_;
};

extern template class AsyncEventCompletionCallback<ExecutionContext>;
extern template class AsyncEventCompletionCallback<ExecutionResult>;
