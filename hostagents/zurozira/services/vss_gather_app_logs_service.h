#pragma once
// Log gathering of the applications behind VSS writers: the SQL Server error logs of every instance.
#include "hostagents/zurozira/services/gather_app_logs_service.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <memory>

class SQLAppService;

class VssGatherAppLogsService : public GatherAppLogsService {
public:
    // Made with the agent's requestor and SQL Server service.
    VssGatherAppLogsService(ServiceProvider* provider, SessionContext* session);
    // Made with the given ones; a null SQL Server service is made over the requestor.
    VssGatherAppLogsService(ServiceProvider* provider, SessionContext* session, std::unique_ptr<VssRequestor> requestor,
                            std::unique_ptr<SQLAppService> sqlService);
    ~VssGatherAppLogsService() override;

    // Always 0: a host with nothing to gather lists no file.
    int gatherAppLogs_Impl(ExecutionResult& result) override;
    // Replaces the list of gathered files with what the SQL Server service collects now.
    virtual void collectLogFiles();

private:
    // Declared first: the SQL Server service uses the requestor and goes first.
    std::unique_ptr<VssRequestor> requestor_;
    std::unique_ptr<SQLAppService> sqlService_;
};
