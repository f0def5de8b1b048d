#pragma once
// The "started" notice of a queued call: the event whose future will carry the finished result, and the live
// result that the running call keeps updating. Copies share both objects.
#include "hostagents/zurozira/session/execution_result.h"

#include <memory>

// Declared only: the event carries an ACE future, whose header is large, and most holders of a context only pass it
// on. Code that reads or sets the future includes async_event.h.
template <typename T>
class AsyncEvent;

class ExecutionContext {
public:
    using Event = AsyncEvent<ExecutionResult>;

    // Two empty pointers: what a waiting state reads the next started context into.
    ExecutionContext() = default;
    ExecutionContext(const std::shared_ptr<Event>& event, const std::shared_ptr<ExecutionResult>& result);
    ExecutionContext(const ExecutionContext&) = default;
    ExecutionContext& operator=(const ExecutionContext&) = default;
    virtual ~ExecutionContext();

    std::shared_ptr<Event> getEvent() const { return event; }
    std::shared_ptr<ExecutionResult> getResult() const { return result; }

    std::shared_ptr<Event> event;
    std::shared_ptr<ExecutionResult> result;
};
