#include "hostagents/zurozira/services/testing/test_discovery_service.h"

#include "hostagents/zurozira/model/application.h"

namespace services_testing {

void DiscoveryScript::record(const Call& call)
{
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
}

std::vector<DiscoveryScript::Call> DiscoveryScript::calls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

TestDiscoveryService::TestDiscoveryService(ServiceProvider* provider, SessionContext* session,
                                           std::shared_ptr<DiscoveryScript> script)
    : DiscoveryService(provider, session), script_(std::move(script))
{
    // Held from the start, so a job that stops at another connector's failure finds them whether or not this
    // service's own call has run yet.
    setErrorMsg(script_->errorMessage);
    setWarningMsg(script_->warningMessage);
}

int TestDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const std::string& instanceName,
                                           const std::string& instanceType, const std::string& instanceText,
                                           const char* options)
{
    return answer({true, deepDiscovery, instanceName, instanceType, instanceText, options ? options : "", 0});
}

int TestDiscoveryService::doDiscovery_Impl(ExecutionResult&, int deepDiscovery, const char* options)
{
    return answer({false, deepDiscovery, {}, {}, {}, options ? options : "", 0});
}

bool TestDiscoveryService::isRunning() const { return !script_->neverRuns && DiscoveryService::isRunning(); }

bool TestDiscoveryService::isClosed() const { return !script_->holdOpen && DiscoveryService::isClosed(); }

int TestDiscoveryService::answer(DiscoveryScript::Call call)
{
    call.code = script_->code;
    // A connector that fails may have found some applications first: the job must still report none of them.
    for (const std::shared_ptr<Application>& application : script_->applications)
        getApplications().push_back(application);
    setDiscoveryText(script_->discoveryText);
    script_->record(call);
    return call.code;
}

} // namespace services_testing
