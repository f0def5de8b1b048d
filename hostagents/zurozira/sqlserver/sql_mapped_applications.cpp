// The SQL Server side of a mapped image: the roll-forward of logs onto mounted databases by the job's name map (the
// mount: sql_mount_image.cpp, the renaming of their files: sql_rename_files.cpp, the copy, attach and unmount:
// sql_staging_copy.cpp, sql_attach.cpp, sql_unmount.cpp, the user logins: sql_logins.cpp).
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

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
