#pragma once
// The log-gathering family: a connector collects its applications' log files so that the log-transfer job can
// send them to the appliance.
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <string>
#include <vector>

class GatherAppLogsService : public ProviderManagedService {
public:
    GatherAppLogsService(ServiceProvider* provider, SessionContext* session);
    ~GatherAppLogsService() override;

    std::string getServiceType() const override;

    // Entry operation: queues the gathering and gives 0, or 5042 when the queue refuses it (the future is then
    // never set).
    virtual int gatherAppLogs(const ACE_Future<ExecutionContext>& started);
    // The connector's work, on the service thread: 0 or an error code.
    virtual int gatherAppLogs_Impl(ExecutionResult& result) = 0;

    // The paths of the gathered files; each gathering replaces the list.
    virtual void setLogFiles(const std::vector<std::string>& files);
    virtual std::vector<std::string> getLogFiles() const;

private:
    std::vector<std::string> logFiles_;
};
