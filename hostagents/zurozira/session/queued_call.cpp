/*
 * Runs a service's entry point and makes sure that a call which failed to queue still ends up with
 * a settled future for the waiting job step.
 */
#include "hostagents/zurozira/session/queued_call.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/async_event.h"

#include <exception>
#include <memory>

int queueAsyncCall(AsyncEventCompletionCallback<ExecutionContext>& started, const char* callName,
                   const AsyncEntryPoint& entryPoint)
{
    ACE_Future<ExecutionContext> future = started.createFuture();
    int code = 0;
    // An exception becomes an ordinary failure code, so it also reaches the settling step below.
    try {
        code = entryPoint(future);
    } catch (const std::exception& error) {
        LOG_WARN("%s threw: %s", callName, error.what());
        code = kErrorCallThrew;
    } catch (...) {
        LOG_WARN("%s threw", callName);
        code = kErrorCallThrew;
    }
    if (code != 0) {
        LOG_WARN("%s returned %d", callName, code);
        finishUnqueuedCall(future, code);
    }
    return code;
}

void finishUnqueuedCall(ACE_Future<ExecutionContext>& started, int code)
{
    if (started.ready())
        return;
    auto event = std::make_shared<ExecutionContext::Event>();
    auto result = std::make_shared<ExecutionResult>();
    result->setErrorCode(code);
    // Finished before it is published, so whoever takes the started call finds its result already
    // there.
    event->getFuture().set(*result);
    started.set(ExecutionContext(event, result));
}
