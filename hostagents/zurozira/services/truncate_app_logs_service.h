#pragma once
// The log-truncation family: a connector makes its applications truncate their transaction logs. The controller
// stores the request's "policyoptions" text before it starts the service; the state reports whether any log was
// truncated once the work has finished.
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <string>

class TruncateAppLogsService : public ProviderManagedService {
public:
    TruncateAppLogsService(ServiceProvider* provider, SessionContext* session);
    ~TruncateAppLogsService() override;

    std::string getServiceType() const override;

    // Entry operation: queues the truncation and gives 0, or 5042 when the queue refuses it (the future is then
    // never set).
    virtual int truncateAppLogs(const ACE_Future<ExecutionContext>& started);
    // The connector's work, on the service thread: 0 or an error code.
    virtual int truncateAppLogs_Impl(ExecutionResult& result) = 0;

    // The option list: "key#value" pairs separated by "|".
    virtual void setOptions(const std::string& options);
    virtual std::string getOptions() const;
    virtual void setLogTruncated(int truncated);
    virtual int isLogTruncated() const;

private:
    std::string options_;
    int logTruncated_ = 0;
};
