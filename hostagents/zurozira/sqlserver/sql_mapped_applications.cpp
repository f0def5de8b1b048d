// The SQL Server side of mounting a backup image: attaching the databases from the mapped volumes and renaming their
// files (the user logins: sql_logins.cpp; the copy, attach and unmount: sql_staging_copy.cpp, sql_attach.cpp,
// sql_unmount.cpp). What is not built yet refuses a list that holds a database, never reporting it done.
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kNotAvailable = "SQL Server is not available in this build";

bool holdsDatabase(const AppService::ApplicationList& applications)
{
    for (const std::shared_ptr<Application>& application : applications)
        if (application && equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter))
            return true;
    return false;
}

int refuseDatabases(SQLAppService& service, const AppService::ApplicationList& applications, const char* operation)
{
    if (!holdsDatabase(applications))
        return 0;
    LOG_ERROR("SQLAppService::%s - %s", operation, kNotAvailable);
    service.setErrorMsg(kNotAvailable);
    return 1;
}

} // namespace

int SQLAppService::mountMappedApplications(const ApplicationList& applications, const VolumeSetList&, const OpenFiles&,
                                           const NameValueCollection&, MountedApplicationMap&, bool, bool)
{
    return refuseDatabases(*this, applications, "mountMappedApplications");
}

int SQLAppService::renameSqlDatabaseFiles(const ApplicationList& applications, const VolumeSetList&, const OpenFiles&,
                                          const NameValueCollection&, MountedApplicationMap&, bool, bool,
                                          const std::string&)
{
    return refuseDatabases(*this, applications, "renameSqlDatabaseFiles");
}

bool SQLAppService::restoreLogs(const std::shared_ptr<Application>& application, const std::string& userName,
                                const std::string& password, const std::vector<std::string>& logVolumes,
                                int64_t consistencyPointTime, int64_t recoveryTime, const std::string& timeZone,
                                bool isdst, bool recover, const RolledForwardMap& databaseMap)
{
    MountedApplicationMap sources;
    for (const auto& [mounted, backedUp] : databaseMap)
        if (mounted && !backedUp.empty())
            sources[mounted] = backedUp.front();
    return restoreLogs(application, userName, password, logVolumes, SqlLogTime{consistencyPointTime, 0},
                       SqlLogTime{recoveryTime, 0}, timeZone, isdst, recover, sources);
}

AppService::ApplicationList SQLAppService::getMountedApplications(const ApplicationList& applications,
                                                                  const NameValueCollection&, MountedApplicationMap&,
                                                                  bool)
{
    refuseDatabases(*this, applications, "getMountedApplications");
    return ApplicationList();
}
