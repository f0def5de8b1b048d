#pragma once
// One queued call into a job service: made by the service's entry operation on the caller's thread, run by the
// service thread. Running it announces "started" through the caller's future of ExecutionContext, runs the
// service's operation and announces "finished" through the future inside that context.
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>
#include <ace/Method_Request.h>

#include <cstdint>

class ServiceMethodRequest : public ACE_Method_Request {
public:
    // The request keeps its own handle of the caller's future: both handles share one value.
    explicit ServiceMethodRequest(const ACE_Future<ExecutionContext>& started);
    ~ServiceMethodRequest() override;

    // Sets the started future to a fresh context, runs the operation and sets the finished future to a copy of
    // the result: code 0 gives success, any other code a failed result with that code. An operation that throws
    // gives a failed result with 5000. The result of setting the finished future.
    int call() override;

    // Never runs the operation: both futures are set, the result failed with the code (a request that its stopped
    // service will not run).
    void fail(int32_t code);

protected:
    // The service's operation or operations for this request, given the shared result first; the code.
    virtual int run(ExecutionResult& result) = 0;

private:
    ACE_Future<ExecutionContext> started_;
};
