/*
 * Stores two shared pointers; AsyncEvent may stay incomplete, since shared_ptr carries its
 * deleter.
 */
#include "hostagents/zurozira/session/execution_context.h"

ExecutionContext::ExecutionContext(const std::shared_ptr<Event>& event, const std::shared_ptr<ExecutionResult>& result)
    : event(event), result(result)
{}

ExecutionContext::~ExecutionContext() = default;
