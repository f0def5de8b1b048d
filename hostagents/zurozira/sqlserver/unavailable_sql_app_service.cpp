/*
 * Takes the place of the SQL Server service on a host that has none. Each call logs a warning and
 * returns a failure code at once, and a log backup also stores the text as its error message.
 */
#include "hostagents/zurozira/sqlserver/unavailable_sql_app_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

constexpr const char* kNotAvailable = "SQL Server is not available on this host";

} // namespace

int UnavailableSqlAppService::backupLog(const std::shared_ptr<ManagedEntity>&, const std::string&, const std::string&,
                                        bool, const std::string&, bool, bool, int, int)
{
    LOG_WARN("SQLAppService::backupLog - %s\n", std::string(kNotAvailable));
    setErrorMsg(kNotAvailable);
    return kLogBackupFailed;
}

int UnavailableSqlAppService::gatherAppLogs(std::vector<std::string>&)
{
    LOG_WARN("SQLAppService::gatherAppLogs - %s\n", std::string(kNotAvailable));
    return -1;
}
