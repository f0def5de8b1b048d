#pragma once
// Log truncation of the applications behind VSS writers: a full VSS backup that is reported complete to the
// writers, which then truncate their logs (Exchange and the others), and a log backup to the null device for each
// SQL Server database. Exchange databases that are not mounted are left out of the backup.
#include "hostagents/zurozira/services/truncate_app_logs_service.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <memory>
#include <string>

class SQLAppService;

class VssTruncateAppLogsService : public TruncateAppLogsService {
public:
    using ApplicationList = VssRequestor::ApplicationList;

    // Made with the agent's requestor and SQL Server service.
    VssTruncateAppLogsService(ServiceProvider* provider, SessionContext* session);
    // Made with the given ones; a null SQL Server service is made over the requestor.
    VssTruncateAppLogsService(ServiceProvider* provider, SessionContext* session,
                              std::unique_ptr<VssRequestor> requestor, std::unique_ptr<SQLAppService> sqlService);
    ~VssTruncateAppLogsService() override;

    // 0 (also when there is nothing to truncate), -1 when the check for unmounted Exchange databases fails, 5000
    // when a VSS step or a SQL Server log backup failed.
    int truncateAppLogs_Impl(ExecutionResult& result) override;

    // Removes from the list the applications named after Exchange databases that the host reports as not mounted.
    // 0, also when the report could not be made (nothing removed); -1 when the report is empty or not a
    // "Databases" document.
    virtual int skipUnmountedDatabases(ApplicationList& applications);
    // Backs up the log of every SQL Server database of the list to the null device. False at the first failure
    // (its message becomes this service's).
    virtual bool truncateSqlServerLogs(ApplicationList applications);

private:
    // Declared first: the SQL Server service uses the requestor and goes first.
    std::unique_ptr<VssRequestor> requestor_;
    std::unique_ptr<SQLAppService> sqlService_;
};
