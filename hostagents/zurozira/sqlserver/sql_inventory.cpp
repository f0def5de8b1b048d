// What SQLAppService tells of the host's instances and of a job's databases; it asks, and changes nothing.
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>

namespace {

// The instance of a full path \SERVER\INSTANCE\Database: empty without a backslash, MSSQLSERVER for a path that
// names no instance.
std::string instanceOfFullPath(const std::string& fullPath)
{
    // For \SQL01\PROD\Sales the last backslash stands before Sales, so `between` is SQL01\PROD and
    // the result is PROD. For \SQL01\Sales `between` is SQL01, which has no separator, and the
    // result is MSSQLSERVER.
    const size_t last = fullPath.rfind('\\');
    if (last == std::string::npos)
        return std::string();
    // When the only backslash is at index 0, last - 1 would wrap round to the largest size_t and
    // substr would take the whole rest as the server part. The check gives an empty text instead,
    // so \Sales also ends as MSSQLSERVER.
    const std::string between = last >= 1 ? fullPath.substr(1, last - 1) : std::string();
    const size_t separator = between.rfind('\\');
    if (between.empty() || separator == std::string::npos)
        return "MSSQLSERVER";
    return between.substr(separator + 1);
}

// Each file of the SQL Server databases, as folder (with its closing backslash) and file name, in component order.
template <typename Take>
void walkDatabaseFiles(const AppService::ApplicationList& applications, bool skipMaster, const char* caller, Take take)
{
    // `take` runs once for each physical component that has a file set. Null entries at every
    // level are passed over, so a partly filled application still gives the files it has.
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application || !equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter))
            continue;
        // Tested before the components are looked at, so that none of master's files reach `take`.
        if (skipMaster && getDatabaseName(application->getName()) == "master") {
            LOG_INFO("SQLAppService::%s - skipping master database from restore\n", std::string(caller));
            continue;
        }
        for (const std::shared_ptr<LogicalComponent>& logical : application->getLogicalComponents()) {
            if (!logical)
                continue;
            for (const std::shared_ptr<PhysicalComponent>& physical : logical->getPhysicalComponents()) {
                std::shared_ptr<FilesetDesc> fileSet = physical ? physical->getFilesetDesc() : nullptr;
                if (!fileSet)
                    continue;
                std::string folder = fileSet->getFullPath();
                // Callers join folder and file name with nothing between them, so the backslash
                // has to be here: D:\Data becomes D:\Data\, and an empty folder becomes a lone
                // backslash.
                if (folder.empty() || folder.back() != '\\')
                    folder += '\\';
                take(folder, fileSet->getSpec());
            }
        }
    }
}

} // namespace

SqlInstanceMap SQLAppService::getInstanceDetails() { return getSqlInstanceDetails(); }

// Joins two sources: the version comes from the instance map, the recovery model from the server
// itself, asked with the given account. Null is returned only without an application; an instance
// the map does not hold leaves just the version empty.
std::shared_ptr<AppService::Details>
SQLAppService::getApplicationDetails(const std::shared_ptr<Application>& application, const std::string& userName,
                                     const std::string& password)
{
    if (!application)
        return nullptr;
    LOG_TRACE("SQLAppService::getApplicationDetails - Querying details for app: %s, type: %s\n", application->getName(),
              application->getType());
    // A local copy, so `found` stays valid even if another thread replaces the process-wide map
    // meanwhile.
    const SqlInstanceMap instances = getInstanceDetails();
    const std::string instance = instanceOfFullPath(application->getFullPath());
    LOG_TRACE("SQLAppService::getApplicationDetails - checking for instance: %s\n", instance);
    auto found = instances.find(instance);
    auto details = std::make_shared<Details>();
    details->version = found == instances.end() ? std::string() : found->second.version;
    const std::string server = getRequestor() ? getRequestor()->getApplicationPath(application, false) : "";
    details->logMode = getRecoveryModel(getDatabaseName(application->getName()), server, userName, password);
    LOG_TRACE("SQLAppService::getApplicationDetails - version: %s, recovery model: %s\n", details->version,
              details->logMode);
    return details;
}

std::vector<std::string> SQLAppService::getRestoreFileListForApplications(const ApplicationList& applications,
                                                                          const std::string& targetRoot,
                                                                          const std::string& volumeMountPoint,
                                                                          bool skipMaster)
{
    std::vector<std::string> files;
    walkDatabaseFiles(applications, skipMaster, "getRestoreFileListForApplications",
                      [&](const std::string& folder, const std::string& file) {
                          std::string mountPoint;
                          OsdepVdsManager* manager = OsdepVdsManager::instance();
                          // Without a manager the result is -1, which takes the same way as a
                          // failed lookup: a warning, and this one file is left out while the walk
                          // goes on. The list can therefore be shorter than the databases' file
                          // count.
                          const int result = manager ? manager->findVolumeUuid(folder, mountPoint, false) : -1;
                          if (result != 0) {
                              LOG_WARN("SQLAppService::getRestoreFileListForApplications - findVolumeUuid for %s "
                                       "failed with error %d",
                                       folder, result);
                              return;
                          }
                          // One database may have files on several volumes, so a restore that
                          // spans them needs a call for each mount point.
                          if (!equalsNoCase(mountPoint, volumeMountPoint))
                              return;
                          const std::string path = folder + file;
                          std::string target = targetRoot;
                          if (target.empty() || target.back() != '\\')
                              target += '\\';
                          // substr throws when its start lies beyond the end of the text; the
                          // smaller of the two sizes makes it return an empty text instead.
                          files.push_back(target + path.substr(std::min(volumeMountPoint.size(), path.size())));
                      });
    return files;
}

std::vector<std::string> SQLAppService::getOrginalFileListOfApplications(const ApplicationList& applications,
                                                                         bool skipMaster)
{
    std::vector<std::string> files;
    // The same walk as for a restore, but no volume is looked up, so each file is listed under the
    // path its component gives.
    walkDatabaseFiles(applications, skipMaster, "getOrginalFileListOfApplications",
                      [&](const std::string& folder, const std::string& file) { files.push_back(folder + file); });
    return files;
}

std::shared_ptr<Application> SQLAppService::findApplication(ApplicationList applications, const BackupItem& item)
{
    // The base class's match has precedence; the looser comparison by database name below is only
    // for items it does not find.
    if (std::shared_ptr<Application> exact = AppService::findApplication(applications, item))
        return exact;
    const std::string wanted = getDatabaseName(item.getName());
    const std::string path = item.getPath();
    std::string mismatch;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application || !equalsNoCase(getDatabaseName(application->getName()), wanted))
            continue;
        // An item without a path names no instance to compare, so the first database of that name
        // is taken, in list order.
        if (path.empty())
            return application;
        const std::string server = getClusterServerName(application);
        if (equalsNoCase(server, path))
            return application;
        // Kept rather than reported at once, since a later application may still match. With
        // several mismatches the last one is the text that remains.
        mismatch = "Found SQL Server database " + item.getName() + " but instance names (old instance name: " + path +
                   ", discovered instance name: " + server + ") don't match.";
        LOG_TRACE("SQLAppService::findApplication: %s\n", mismatch);
    }
    // The error is set only if a database of that name exists on another instance; when no name
    // matches, this method returns null and leaves the error text alone.
    if (!mismatch.empty())
        setErrorMsg(mismatch);
    return nullptr;
}
