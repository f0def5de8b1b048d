// The naming and placing half of a mount of SQL Server databases from a backup image (sql_mount_plan.h).
#include "hostagents/zurozira/sqlserver/sql_mount_plan.h"

#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/read_open_file.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_mount_preparation.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/sql_writer_metadata.h"

#include "rux/common/utils/string_utils.h"

#include <set>

namespace {

// Turns the backed-up SQL Server databases and the mount options into a SqlMountPlan: which
// databases are handled, their new names, the target instance and where their files lie and go.
// planSqlMount drives the work: it maps backed-up volumes to mounted ones, finds each database's
// files in the writer metadata, translates them to mounted paths and, under relocation, works out
// target paths. mountMappedApplications then copies and restores from that plan, and
// pairMountedApplications runs last, matching the new databases to the backed-up ones through the
// same plan. Paths are handled as text, so trailing backslashes and the "tal" folder matter
// throughout.
constexpr int kSqlMountPlanMountFailed = 5483;
constexpr const char* kVssConfigFile = "vss_config_file";

std::string withBackslash(const std::string& path) { return !path.empty() && path.back() != '\\' ? path + "\\" : path; }

// The folder comes back without its trailing backslash, so "E:\sql\a.mdf" gives "E:\sql" and
// "E:\a.mdf" gives just "E:". A path with no backslash gives an empty string.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A container is a path ending in "\*", which stands for a folder's content and not for one file.
bool isContainer(const std::string& path) { return path.size() >= 2 && path.compare(path.size() - 2, 2, "\\*") == 0; }

// The path with the first occurrence of `from` (letter case ignored) replaced by `to`.
std::string replacedOnce(const std::string& path, const std::string& from, const std::string& to)
{
    // The search is not tied to the start of the path; callers pass a key that
    // longestMatchingSource picked for this same path. An empty or absent `from` leaves the path
    // as it is.
    const size_t at = findNoCase(path, from);
    if (from.empty() || at == std::string::npos)
        return path;
    return path.substr(0, at) + to + path.substr(at + from.size());
}

bool isSqlApplication(const std::shared_ptr<Application>& application)
{
    return application && application->getType() == VssWriterNames::kSqlServerWriter;
}

} // namespace

// Drops the last component and the first character, which is taken to be the leading backslash:
// "\SRV\INST\db" gives "SRV\INST". A path whose only backslash is the first one gives an empty
// string, and one without a backslash is returned whole.
std::string sqlLogicalPath(const std::string& fullPath)
{
    const size_t slash = fullPath.rfind('\\');
    if (slash == std::string::npos)
        return fullPath;
    return slash == 0 ? std::string() : fullPath.substr(1, slash - 1);
}

// The closing backslash keeps the prefix test in populateMountMap exact: a sibling folder such as
// "C:\Windows\talk" does not count as lying under the root.
std::string sqlMountRoot() { return platform::toUtf8(platform::getWindowsDirectoryW()) + "\\tal\\"; }

// Keys are the volume paths at backup time, values the places where those volumes are mounted now.
// The result is 0 even when a volume set is unreadable or a volume lacks a path; such a gap shows
// up later, when getMountedFiles cannot place a file. A source seen twice keeps its last target.
int populateMountMap(const AppService::VolumeSetList& volumeSets, SqlMountMap& mountMap)
{
    const std::string mountRoot = sqlMountRoot();
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : volumeSets) {
        std::vector<RestoreVolumeMetadataMap> maps;
        if (!volumeSet || volumeSet->getRestoreVolumeMetadataMaps(maps) != 0) {
            LOG_WARN("populateMountMap - the volumes of a volume set cannot be read\n");
            continue;
        }
        for (const RestoreVolumeMetadataMap& map : maps) {
            const VolumeDetails backedUp = map.getVolumeDetails();
            const VolumeDetails mounted = map.getCurrentVolumeDetails();
            // File paths in the writer metadata are matched against this key, so a "\\?\Volume"
            // name is no use here and the volume's mount point takes its place. Any other value in
            // that field is used as the path itself.
            std::string source = startsWithNoCase(backedUp.getVolUuid(), "\\\\?\\Volume") ? backedUp.getMountPoint()
                                                                                          : backedUp.getVolUuid();
            std::string target = mounted.getMountPoint();
            const std::string mountPoints = mounted.getMountPoints();
            // Looks through the comma-separated mount points for the first one outside the agent's
            // own mount root. With "C:\Windows\tal\1\,F:\" the target becomes "F:\"; if all of
            // them lie under the root, getMountPoint's value stays.
            size_t begin = 0;
            while (begin <= mountPoints.size() && !mountPoints.empty()) {
                size_t end = mountPoints.find(',', begin);
                if (end == std::string::npos)
                    end = mountPoints.size();
                const std::string point = mountPoints.substr(begin, end - begin);
                if (!point.empty() && !startsWithNoCase(point, mountRoot)) {
                    target = point;
                    break;
                }
                // After the last item `end` is the length of the list, so `begin` passes it and
                // the loop stops.
                begin = end + 1;
            }
            if (source.empty() || target.empty())
                continue;
            // Both sides must end in a backslash, so that replacing one with the other keeps the
            // path whole and "E:\mnt\" cannot match a file in "E:\mnt2\".
            source = withBackslash(source);
            target = withBackslash(target);
            LOG_INFO("Populating mount map Source - %s, Target - %s\n", source, target);
            mountMap[source] = target;
        }
    }
    return 0;
}

// Swaps the volume part of each backed-up path for its mounted one. With "E:\" mapped to "F:\",
// "E:\sql\a.mdf" becomes "F:\sql\a.mdf", the directory mapping gains "E:\sql" to "F:\sql", and
// fileMap ties the mounted file to "F:\". The first unplaced file ends the call with -1, leaving
// what was already added in the outputs.
int getMountedFiles(AppService& service, const std::vector<std::string>& files, const SqlMountMap& mountMap,
                    std::vector<std::string>& mountedFiles, std::map<std::string, std::string>& directoryMapping,
                    std::map<std::string, std::string>& fileMap)
{
    for (const std::string& file : files) {
        const auto volume = longestMatchingSource(mountMap, file);
        if (volume == mountMap.end()) {
            LOG_WARN("getMountedFiles - failed to find file %s in mounted volumes\n", file);
            service.setErrorMsg("Failed to find file " + file + " in mounted volumes.");
            return -1;
        }
        const std::string mounted = replacedOnce(file, volume->first, volume->second);
        mountedFiles.push_back(mounted);
        fileMap[mounted] = volume->second;
        const std::string sourceFolder = folderOf(file);
        // The first file of a folder decides its mapping; later files of that folder, also from
        // other databases of the same plan, do not change it.
        if (directoryMapping.find(sourceFolder) == directoryMapping.end()) {
            LOG_TRACE("Adding new path mapping, sourcePath: %s, mountPath: %s\n", sourceFolder, folderOf(mounted));
            directoryMapping[sourceFolder] = folderOf(mounted);
        }
    }
    return 0;
}

// Both a missing entry and a failed read come back as -1, so callers need only test for nonzero.
int getBackupMetadata(const AppService::OpenFiles& metadataFiles, std::string& document)
{
    const auto entry = metadataFiles.find(kVssConfigFile);
    if (entry == metadataFiles.end()) {
        LOG_WARN("SQL Server Backup Metadata file not found\n");
        return -1;
    }
    return readOpenFile(entry->second.get(), document) == 0 ? 0 : -1;
}

// The location kinds are tried in order: use-source, then per-file targets, then the folder or
// volume map. A source that none of them covers stays where it is. With renameFiles, the first two
// put a plain file in a "tal" subfolder, while for the map the "tal\" is already part of the
// target.
std::string relocatedFilePath(const RestoreLocations& locations, const std::string& source, bool renameFiles)
{
    const bool staging = renameFiles && !isContainer(source);
    // "D:\sql\a.mdf" becomes "D:\sql\tal\a.mdf". Staging keeps the file name and only adds a
    // folder level, so the copy does not land on the file's final path.
    auto staged = [staging](const std::string& path) {
        const size_t slash = path.rfind('\\');
        if (!staging || slash == std::string::npos)
            return path;
        return path.substr(0, slash) + "\\tal" + path.substr(slash);
    };
    if (locations.getUseSourceLocation())
        return staged(source);
    if (locations.getHasFiles()) {
        const std::string target = locations.getTarget(source);
        return staged(target.empty() ? source : target);
    }
    const std::map<std::string, std::string> map = locations.getLocations();
    const auto match = longestMatchingSource(map, source);
    if (match == map.end())
        return source;
    std::string target = match->second;
    // The targets may carry the "tal\" the preparation added for renamed files; a container is never staged.
    const size_t tal = target.rfind("\\tal\\");
    // Cuts just after the backslash that precedes "tal": "E:\new\tal\" becomes "E:\new\", and the
    // container's own path is then appended below that.
    if (isContainer(source) && tal != std::string::npos)
        target = target.substr(0, tal + 1);
    return replacedOnce(source, match->first, target);
}

// Gives the place a file has once renaming is over, that is relocatedFilePath's answer without the
// "tal" level. Containers, use-source and per-file targets get this by asking for the path with
// renameFiles off; only mapped targets need the suffix removed here.
std::string finalFilePath(const RestoreLocations& locations, const std::string& source)
{
    if (isContainer(source) || locations.getUseSourceLocation() || locations.getHasFiles())
        return relocatedFilePath(locations, source, false);
    const std::map<std::string, std::string> map = locations.getLocations();
    const auto match = longestMatchingSource(map, source);
    if (match == map.end())
        return source;
    // Only a target the preparation staged loses its "tal\": any other is the final folder already.
    std::string target = match->second;
    // Four characters go, not five, so the backslash before "tal" stays: "E:\new\tal\" becomes
    // "E:\new\".
    if (target.size() > 4 && endsWithNoCase(target, "\\tal\\"))
        target.erase(target.size() - 4);
    return replacedOnce(source, match->first, target);
}

// An instance matches by its own name or by its network name, with the group name standing in when
// the network name is empty. The result is a copy, so it outlives the list it came from; null
// means that no clustered instance matched. `caller` only labels the log lines.
std::shared_ptr<Cluster::HostedApplication> findClusteredSqlInstance(Cluster& cluster, const std::string& instance,
                                                                     const char* caller)
{
    for (const Cluster::HostedApplication& hosted : cluster.getHostedApplications()) {
        LOG_TRACE("%s: Found Clustered application applicationName=%s networkName=%s\n", caller, hosted.name,
                  hosted.networkName);
        const std::string otherName = hosted.networkName.empty() ? hosted.groupName : hosted.networkName;
        if (!equalsNoCase(hosted.type, "SQLServer") ||
            !(equalsNoCase(hosted.name, instance) || equalsNoCase(otherName, instance)))
            continue;
        LOG_DEBUG("%s: Found SQL Instance provOptInstance=%s\n", caller, hosted.name);
        return std::make_shared<Cluster::HostedApplication>(hosted);
    }
    return nullptr;
}

// Returns 0 with plan.handled empty when there is nothing to mount, which the caller must test
// apart from failure. On an error the plan may be partly filled and the owner's target file list
// already changed; mountMappedApplications puts that list back.
int planSqlMount(SQLAppService& service, const AppService::ApplicationList& applications,
                 const AppService::OpenFiles& metadataFiles, const AppService::VolumeSetList& volumeSets,
                 const NameValueCollection& options, bool mountReplaceRestore, SqlMountPlan& plan)
{
    const std::string consistencyGroup = options.getValue("ConsistencyGroupName", "");
    const std::string dbName = options.getValue("dbname", "");
    plan.userName = options.getValue("username", "");
    const std::string protectedPassword = options.getValue("password", "");
    // An empty password skips decryption and stays empty. From here on the plan carries the
    // decrypted text, which is handed to restoreMountedDatabases.
    plan.password = protectedPassword.empty() ? std::string() : decryptString(protectedPassword);
    const bool consistencyNaming = !consistencyGroup.empty() && dbName.empty();

    AppService::ApplicationList sqlApplications;
    for (const std::shared_ptr<Application>& application : applications)
        if (isSqlApplication(application))
            sqlApplications.push_back(application);
    if (sqlApplications.empty())
        return 0;

    plan.targetInstance = getServerName(upperCased(trimSpace(options.getValue("sqlinstance", ""))));
    if (AppServiceOwner* owner = service.getOwner())
        plan.locations = owner->ownerRestoreLocations();
    plan.relocate = plan.locations.isSet();
    // With no database name, no consistency group and no relocation there is nothing to name a new
    // database by, so the plan stays empty.
    if (dbName.empty() && consistencyGroup.empty() && !plan.relocate)
        return 0;

    std::shared_ptr<XmlCommand> metadata;
    if (getWriterMetadata(metadataFiles, metadata) != 0) {
        service.setErrorMsg("Failed to find Writer Metadata file.");
        return kSqlMountPlanMountFailed;
    }
    populateMountMap(volumeSets, plan.mountMap);
    plan.renameFiles = equalsNoCase(options.getValue("renamedatabasefiles", ""), "true");
    // True when targets are given per file, or when files stay in their source folders but are
    // staged for renaming.
    plan.fileLevel = plan.locations.getHasFiles() || (plan.locations.getUseSourceLocation() && plan.renameFiles);
    const std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    std::shared_ptr<Cluster::HostedApplication> clusteredInstance;
    std::set<std::string> treated;

    for (const std::shared_ptr<Application>& application : sqlApplications) {
        const std::string databaseName = getDatabaseName(application->getName());
        const std::string logicalPath = sqlLogicalPath(application->getFullPath());
        std::vector<std::string> files;
        const std::string missing = "Failed to find original files for application " + application->getName() +
                                    " of type " + application->getType();
        if (!findApplicationFiles(databaseName, logicalPath, metadata, files)) {
            LOG_WARN("mountMappedApplications - Failed to find original files for app %s path %s\n",
                     application->getName(), application->getPath());
            service.setErrorMsg(missing);
            return kSqlMountPlanMountFailed;
        }
        std::vector<std::string> mountedFiles;
        // Must follow populateMountMap, whose map it searches. The directory and file maps gather
        // the entries of all databases handled so far.
        if (getMountedFiles(service, files, plan.mountMap, mountedFiles, plan.directoryMapping, plan.fileMap) != 0) {
            LOG_WARN("mountMappedApplications - Failed to find mounted files for app %s path %s\n",
                     application->getName(), application->getPath());
            service.setErrorMsg(missing);
            return kSqlMountPlanMountFailed;
        }
        SQLAppService::setPermissionOnFiles(mountedFiles, treated);

        // dbname names the database, unless the consistency group or the relocation names each by its own name.
        const std::string newName =
            consistencyNaming || plan.relocate ? mountTargetName(databaseName, options, mountReplaceRestore) : dbName;

        // The lookup stops once an instance is found. targetInstance then takes the cluster's name
        // for it, which can differ from the option when that gave the network name;
        // pairMountedApplications later searches by this same value.
        if (cluster && !clusteredInstance)
            if ((clusteredInstance =
                     findClusteredSqlInstance(*cluster, plan.targetInstance, "mountMappedApplications")))
                plan.targetInstance = clusteredInstance->name;

        if (auto backedUp = std::dynamic_pointer_cast<VssApplication>(application))
            backedUp->setRestoreMapped(true);
        // handled, created and nameMap must be filled together, since pairMountedApplications goes
        // from a handled database through its new name to the created one.
        plan.handled.push_back(application);

        auto created = std::make_shared<VssApplication>(newName, newName, VssWriterNames::kSqlServerWriter, "SQLServer",
                                                        plan.targetInstance, "");
        if (clusteredInstance)
            created->setCluster(cluster, clusteredInstance);
        created->setRestoreMapped(true);
        plan.created.push_back(created);
        plan.nameMap[databaseName] = newName;

        if (!plan.relocate)
            continue;
        std::vector<std::string> finalFiles;
        for (const std::string& file : files) {
            const std::string target = relocatedFilePath(plan.locations, file, plan.renameFiles);
            plan.targetFiles.push_back(target);
            finalFiles.push_back(target);
            // Volume targets move whole folders, so one entry per folder is enough, such as
            // "D:\sql" to "E:\new". Otherwise files of one folder may go to different places, and
            // each gets its own entry. This map replaces directoryMapping when
            // mountMappedApplications relocates.
            if (plan.locations.getHasVolumes() && !plan.locations.getUseSourceLocation())
                plan.targetFileMapping[folderOf(file)] = folderOf(target);
            else
                plan.targetFileMapping[file] = target;
        }
        // Stores the whole list gathered so far, not just this database's files, so each store
        // also covers the earlier databases.
        if (AppServiceOwner* owner = service.getOwner())
            owner->storeOwnerTargetFiles(plan.targetFiles);
        created->setOriginalName(databaseName);
        created->setTargetFileList(finalFiles);
    }
    return 0;
}

// Needs the plan as planSqlMount left it. The mounted application is the key and the backed-up one
// the value, the reverse of what getMountedApplications fills in. If one database cannot be paired
// the call fails, but pairs already added stay in the map.
int pairMountedApplications(SQLAppService& service, const SqlMountPlan& plan,
                            AppService::MountedApplicationMap& mountedApplications)
{
    for (const std::shared_ptr<Application>& backedUp : plan.handled) {
        const std::string databaseName = getDatabaseName(backedUp->getName());
        const auto named = plan.nameMap.find(databaseName);
        const std::string newName = named == plan.nameMap.end() ? std::string() : named->second;
        // The search item must carry the same name, instance and writer type that planSqlMount
        // gave the created application.
        BackupItem item;
        item.setName(newName);
        item.setPath(plan.targetInstance);
        item.setType(VssWriterNames::kSqlServerWriter);
        const std::shared_ptr<Application> mounted = service.findApplication(plan.created, item);
        if (!mounted) {
            LOG_ERROR("mountMappedApplications - failed to find the mounted application name=%s path=%s for "
                      "backedup application %s\n",
                      newName, plan.targetInstance, backedUp->getName());
            service.setErrorMsg("Failed to find mounted application " + newName + " for backedup application " +
                                databaseName + ".");
            return kSqlMountPlanMountFailed;
        }
        mountedApplications[mounted] = backedUp;
    }
    return 0;
}
