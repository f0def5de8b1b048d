// The SQL Server side of mounting a backup image: detaching the databases again (the mount: sql_mount_image.cpp, the
// renaming of their files: sql_rename_files.cpp, the user logins: sql_logins.cpp). Not built yet; a list that holds
// no database has nothing to do, and one that does is refused, never reported as done.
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

int SQLAppService::unmountMappedApplications(const ApplicationList& applications, const NameValueCollection&,
                                             const VolumeSetList&)
{
    return refuseDatabases(*this, applications, "unmountMappedApplications");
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
