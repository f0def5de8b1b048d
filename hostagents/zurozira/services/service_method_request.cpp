/*
 * Carries one queued operation from start to outcome through two futures: the caller first
 * receives a context holding an event and a shared result, then waits on that event's future. Both
 * call() and fail() set the two futures in that order.
 */
#include "hostagents/zurozira/services/service_method_request.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/async_event.h"

#include <exception>
#include <memory>

namespace {

constexpr int32_t kUnclassifiedError = 5000;

} // namespace

ServiceMethodRequest::ServiceMethodRequest(const ACE_Future<ExecutionContext>& started) : started_(started) {}

ServiceMethodRequest::~ServiceMethodRequest() = default;

int ServiceMethodRequest::call()
{
    auto event = std::make_shared<ExecutionContext::Event>();
    auto result = std::make_shared<ExecutionResult>();
    // Set before run(), so the caller already holds the event to wait on while the operation is
    // still working.
    started_.set(ExecutionContext(event, result));

    int code = 0;
    // The waiting state must hear of every outcome, and the service thread must go on with the next request.
    try {
        code = run(*result);
    } catch (const std::exception& error) {
        LOG_ERROR("ServiceMethodRequest::call - the service's operation failed with an exception: %s\n",
                  std::string(error.what()));
        code = kUnclassifiedError;
    } catch (...) {
        LOG_ERROR("ServiceMethodRequest::call - the service's operation failed with an unknown exception\n");
        code = kUnclassifiedError;
    }
    // A run() that returns 5059 ends as a result with error code 5059, and one that throws as
    // 5000.
    if (code != 0)
        result->setErrorCode(code);
    else
        result->setStatus(ExecutionResult::kStatusSuccess);
    // The result must be complete by now, since later changes would not reach the copy handed to
    // the waiter.
    return event->getFuture().set(*result);
}

void ServiceMethodRequest::fail(int32_t code)
{
    auto event = std::make_shared<ExecutionContext::Event>();
    auto result = std::make_shared<ExecutionResult>();
    result->setErrorCode(code);
    started_.set(ExecutionContext(event, result));
    event->getFuture().set(*result);
}
