// Mounting SQL Server databases from a backup image: the plan (sql_mount_plan.cpp), then the copy of relocated
// files out of the mounted volumes, the backup components document moved to the target instance, the databases
// restored through the writer or attached, and each new database paired with its backed-up one.
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_mount_plan.h"
#include "hostagents/zurozira/sqlserver/sql_mount_preparation.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "rux/common/utils/string_utils.h"

namespace {

constexpr int kMountFailed = 5483;
constexpr const char* kNotAvailable = "SQL Server is not available in this build";

// The copy out of the mounted volumes and the restore or attach of the databases are not in this build: the
// mount stops there, before anything is placed, rather than report databases that were never attached.
int stopBeforeAttach(SQLAppService& service)
{
    LOG_ERROR("SQLAppService::mountMappedApplications - %s", kNotAvailable);
    service.setErrorMsg(kNotAvailable);
    return 1;
}

} // namespace

int SQLAppService::mountMappedApplications(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                           const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                           MountedApplicationMap& mountedApplications, bool mountReplaceRestore,
                                           bool recover)
{
    (void)recover;
    // The unmount deletes the target files the restore service lists: files this mount never placed must not be
    // among them, or a use-source mount that stopped early would have the source databases' own files deleted.
    AppServiceOwner* owner = getOwner();
    const std::vector<std::string> listedBefore = owner ? owner->ownerTargetFiles() : std::vector<std::string>();
    SqlMountPlan plan;
    if (int code =
            planSqlMount(*this, applications, configFiles, volumeSets, provisioningOptions, mountReplaceRestore, plan);
        code != 0 || plan.handled.empty()) {
        if (owner)
            owner->storeOwnerTargetFiles(listedBefore);
        return code;
    }

    // Under relocation the files are copied first (with the mount map, the file map and the rename flag); the
    // directory mapping then gives way to the target-file mapping.
    if (plan.relocate) {
        if (owner)
            owner->storeOwnerTargetFiles(listedBefore);
        return stopBeforeAttach(*this);
    }

    std::string document;
    if (getBackupMetadata(configFiles, document) != 0) {
        setErrorMsg("Failed to find Backup Metadata file.");
        return kMountFailed;
    }
    const std::string moved = modifyBackupMetadata(document, plan.handled, plan.targetInstance);
    if (moved.empty()) {
        LOG_ERROR("Failed to generate backup metadata\n");
        setErrorMsg("Failed to generate backup component document.");
        return kMountFailed;
    }
    // The restore (or attach) of the handled databases to their new names in place, with the directory mapping,
    // the recover flag, the target instance, the credentials and plan.fileLevel.
    return stopBeforeAttach(*this);
}

AppService::ApplicationList SQLAppService::getMountedApplications(const ApplicationList& applications,
                                                                  const NameValueCollection& provisioningOptions,
                                                                  MountedApplicationMap& mountedApplications,
                                                                  bool mountReplaceRestore)
{
    const std::string consistencyGroup = provisioningOptions.getValue("ConsistencyGroupName", "");
    const std::string dbName = provisioningOptions.getValue("dbname", "");
    const bool consistencyNaming = !consistencyGroup.empty() && dbName.empty();
    const bool relocate = getOwner() && getOwner()->ownerRestoreLocations().isSet();
    const std::string instance = getServerName(upperCased(trimSpace(provisioningOptions.getValue("sqlinstance", ""))));

    ApplicationList predicted;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application || application->getType() != VssWriterNames::kSqlServerWriter)
            continue;
        const std::string databaseName = getDatabaseName(application->getName());
        const std::string newName = consistencyNaming || relocate
                                        ? mountTargetName(databaseName, provisioningOptions, mountReplaceRestore)
                                        : dbName;
        if (newName.empty() || instance.empty())
            LOG_WARN("getMountedApplications - Provisioning options are invalid DbName: %s, Instance Name: %s\n",
                     newName, instance);
        auto mounted = std::make_shared<VssApplication>(newName, newName, VssWriterNames::kSqlServerWriter, "SQLServer",
                                                        instance, "");
        predicted.push_back(mounted);
        mountedApplications[application] = mounted;
    }
    return predicted;
}
