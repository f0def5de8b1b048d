/*
 * Runs the log-truncation and pre-flight services from a script that the test and the service
 * share. The entry call either refuses at once or goes through the base queue to the _Impl method,
 * which publishes the scripted outcome and records the call. isRunning and isClosed can be held at
 * false to imitate a thread that does not start or finish. The script's lists are locked; its
 * plain fields must be set beforehand.
 */
#include "hostagents/zurozira/services/testing/test_aux_services.h"

#include "hostagents/zurozira/model/managed_entity.h"

namespace services_testing {

// Called from the _Impl methods, so a refused call leaves no entry here.
void AuxScript::record(const AuxCall& call)
{
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
}

// Returns a copy, which later calls do not change.
std::vector<AuxCall> AuxScript::calls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

void AuxScript::recordPolicyOptions(const std::string& options)
{
    std::lock_guard<std::mutex> guard(lock_);
    policyOptions_.push_back(options);
}

std::vector<std::string> AuxScript::policyOptions() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return policyOptions_;
}

TestTruncateAppLogsService::TestTruncateAppLogsService(ServiceProvider* provider, SessionContext* session,
                                                       std::shared_ptr<AuxScript> script)
    : TruncateAppLogsService(provider, session), script_(std::move(script))
{
    // Reads through script_, since the parameter was moved from above and is now null. The
    // script's texts must be filled in before the service is created.
    setErrorMsg(script_->errorMessage);
    setWarningMsg(script_->warningMessage);
}

int TestTruncateAppLogsService::start()
{
    // What the job handed the service before starting it.
    script_->recordPolicyOptions(getOptions());
    return TruncateAppLogsService::start();
}

int TestTruncateAppLogsService::truncateAppLogs(const ACE_Future<ExecutionContext>& started)
{
    // Returning here skips the base, so nothing is queued and the started future is not passed on.
    if (script_->refuseQueue)
        return kEnqueueFailed;
    return TruncateAppLogsService::truncateAppLogs(started);
}

int TestTruncateAppLogsService::truncateAppLogs_Impl(ExecutionResult&)
{
    setLogTruncated(script_->truncated ? 1 : 0);
    // Truncation has no check type, so -1 takes its place, matching the default in AuxCall.
    script_->record({-1, getOptions(), script_->code});
    return script_->code;
}

// The switch hides the base's answer without stopping the thread: the service may be working while
// this says false. Clearing the switch shows the real state again.
bool TestTruncateAppLogsService::isRunning() const
{
    return !script_->neverRuns && TruncateAppLogsService::isRunning();
}

bool TestTruncateAppLogsService::isClosed() const { return !script_->holdOpen && TruncateAppLogsService::isClosed(); }

TestPreflightCheckService::TestPreflightCheckService(ServiceProvider* provider, SessionContext* session,
                                                     std::shared_ptr<AuxScript> script)
    : PreflightCheckService(provider, session), script_(std::move(script))
{
    setErrorMsg(script_->errorMessage);
    setWarningMsg(script_->warningMessage);
}

int TestPreflightCheckService::preflightCheck(const ACE_Future<ExecutionContext>& started, int checkType,
                                              const char* options)
{
    if (script_->refuseQueue)
        return kEnqueueFailed;
    return PreflightCheckService::preflightCheck(started, checkType, options);
}

int TestPreflightCheckService::preCheck_Impl(ExecutionResult&, int checkType, const char* options)
{
    setResultMessage(script_->resultMessage);
    // The pointers are shared, so the service and the script refer to the same record objects, and
    // a second check adds them again.
    for (const std::shared_ptr<ManagedEntity>& record : script_->diskRecords)
        addDiskRecord(record);
    // Null options become the text (null), because a std::string cannot be built from a null
    // pointer.
    script_->record({checkType, options ? options : "(null)", script_->code});
    return script_->code;
}

bool TestPreflightCheckService::isRunning() const { return !script_->neverRuns && PreflightCheckService::isRunning(); }

bool TestPreflightCheckService::isClosed() const { return !script_->holdOpen && PreflightCheckService::isClosed(); }

} // namespace services_testing
