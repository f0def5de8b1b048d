/*
 * Gathers log files by asking the SQL Server service for them and storing the answer as the
 * gathered list. Both constructors see to it that a SQL Server service is in place, so
 * collectLogFiles() uses it without a check.
 */
#include "hostagents/zurozira/services/vss_gather_app_logs_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include <string>
#include <vector>

VssGatherAppLogsService::VssGatherAppLogsService(ServiceProvider* provider, SessionContext* session)
    : VssGatherAppLogsService(provider, session, createVssRequestor(), nullptr)
{}

VssGatherAppLogsService::VssGatherAppLogsService(ServiceProvider* provider, SessionContext* session,
                                                 std::unique_ptr<VssRequestor> requestor,
                                                 std::unique_ptr<SQLAppService> sqlService)
    : GatherAppLogsService(provider, session), requestor_(std::move(requestor)), sqlService_(std::move(sqlService))
{
    // Uses the member, since the requestor parameter was emptied by the move.
    if (!sqlService_)
        sqlService_ = createSQLAppService(requestor_.get(), this);
}

// Defined here because the header only declares SQLAppService, and deleting it needs the full
// type.
VssGatherAppLogsService::~VssGatherAppLogsService() = default;

int VssGatherAppLogsService::gatherAppLogs_Impl(ExecutionResult&)
{
    LOG_INFO("Gathering application logs for gatherlog");
    collectLogFiles();
    return 0;
}

void VssGatherAppLogsService::collectLogFiles()
{
    // Starts empty, so files of an earlier run cannot stay in the list.
    std::vector<std::string> files;
    // Whatever was collected is sent, even when some instance failed.
    sqlService_->gatherAppLogs(files);
    setLogFiles(files);
}
