#pragma once
// The pre-flight family: a connector checks, before a job, that the host can run it.
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <string>

class PreflightCheckService : public ProviderManagedService {
public:
    PreflightCheckService(ServiceProvider* provider, SessionContext* session);
    ~PreflightCheckService() override;

    std::string getServiceType() const override;

    // Entry operation: queues the check (type 0 to 3) and gives 0, or 5042 when the queue refuses it. The options
    // may be null; the request keeps its own copy, so the caller may free its text at once.
    virtual int preflightCheck(const ACE_Future<ExecutionContext>& started, int checkType, const char* options);

    // The connector's check, run on the service thread: 0 or an error code.
    virtual int preCheck_Impl(ExecutionResult& result, int checkType, const char* options) = 0;
};
