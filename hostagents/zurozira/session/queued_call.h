#pragma once
// Queuing one call of a job step on a connector service. The service's asynchronous entry point takes a future of
// the step's started set and answers 0 once the call is queued; the service sets the future when the call starts.
// A call that was not queued (a non-zero answer, or an entry point that threw) would leave its future unset and a
// wait on the set polling for ever, so its future is set here to a call that has already finished with the failure.
#include "hostagents/zurozira/session/async_event_completion_callback.h"

#include <functional>

// An entry point that threw.
constexpr int kErrorCallThrew = 5000;

using AsyncEntryPoint = std::function<int(ACE_Future<ExecutionContext>& started)>;

// Calls the entry point with a new future of the set; its answer (kErrorCallThrew when it threw). A non-zero answer
// is logged at WARN as "<callName> returned <code>" and the future is settled with finishUnqueuedCall.
int queueAsyncCall(AsyncEventCompletionCallback<ExecutionContext>& started, const char* callName,
                   const AsyncEntryPoint& entryPoint);

// Sets the started future to a call that has finished with the code: its live result and its finished future
// carry the code, so a wait takes the future out of its sets and answers the code. Nothing changes when the future
// was set already (the call was queued after all).
void finishUnqueuedCall(ACE_Future<ExecutionContext>& started, int code);
