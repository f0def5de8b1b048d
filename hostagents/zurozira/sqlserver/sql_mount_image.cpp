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

constexpr int kSqlMountImageMountFailed = 5483;

// Under relocation a failure after the copy has started takes the copied files and their new folders away again;
// in place nothing was copied, so nothing goes.
void removeCopiedFiles(SQLAppService& service, const SqlMountPlan& plan)
{
    if (!plan.relocate)
        return;
    deleteFiles(plan.targetFiles);
    service.removeTargetDirectories();
}

} // namespace

int SQLAppService::mountMappedApplications(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                           const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                           MountedApplicationMap& mountedApplications, bool mountReplaceRestore,
                                           bool recover)
{
    // The unmount deletes the target files the restore service lists: a mount that fails before its copy must
    // leave the list as it found it, or a use-source mount would have the source databases' own files deleted.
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

    std::map<std::string, std::string> pathMapping = plan.directoryMapping;
    if (plan.relocate) {
        if (int code = copyFilesFromStagingVolumes(plan.handled, volumeSets, plan.mountMap, plan.fileMap,
                                                   plan.renameFiles);
            code != 0) {
            LOG_WARN("mountMappedApplications - Failed to copy files from staging volume");
            removeCopiedFiles(*this, plan);
            return code;
        }
        pathMapping = plan.targetFileMapping;
    }

    std::string document;
    if (getBackupMetadata(configFiles, document) != 0) {
        setErrorMsg("Failed to find Backup Metadata file.");
        removeCopiedFiles(*this, plan);
        return kSqlMountImageMountFailed;
    }
    const std::string moved = modifyBackupMetadata(document, plan.handled, plan.targetInstance);
    if (moved.empty()) {
        LOG_ERROR("Failed to generate backup metadata\n");
        setErrorMsg("Failed to generate backup component document.");
        removeCopiedFiles(*this, plan);
        return kSqlMountImageMountFailed;
    }
    if (int code = restoreMountedDatabases(moved, plan.handled, plan.nameMap, pathMapping, recover,
                                           plan.targetInstance, plan.userName, plan.password, plan.fileLevel);
        code != 0) {
        LOG_ERROR("mountMappedApplications - Failed to restore application \n");
        removeCopiedFiles(*this, plan);
        return code;
    }
    if (int code = pairMountedApplications(*this, plan, mountedApplications); code != 0) {
        removeCopiedFiles(*this, plan);
        return code;
    }
    return 0;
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
