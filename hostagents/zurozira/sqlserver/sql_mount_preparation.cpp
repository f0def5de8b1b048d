// Before a mount or clone of SQL Server databases: whether the request can be done on this host, and the host made
// ready for it (stale same-named databases detached, target folders created). No database file is touched here.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/cluster_disks.h"
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_mount_preparation.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/sql_writer_metadata.h"
#include "hostagents/zurozira/vss/vss_disk_services.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace {

constexpr int kPrepareFailed = 5240;
constexpr int kInstanceNotFound = 5243;
constexpr int kApplicationExists = 5244;
constexpr int kNoInstanceName = 5245;
constexpr int kExistenceUnknown = 5248;
constexpr int kNoWriterMetadata = 5483;
constexpr int kRemountNeedsRecovery = 5914;

constexpr const char* kDefaultInstance = "MSSQLSERVER";
constexpr const char* kClusterStorage = "C:\\ClusterStorage";

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path)
{
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a path names something that leaves the place it names: a "." or ".." element, or an element with a
// separator the Windows path would read (a target name of "..\x" would put a file outside its folder).
bool leavesItsFolder(const std::string& path)
{
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('\\', begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string element = path.substr(begin, end - begin);
        if (element == "." || element == ".." || element.find('/') != std::string::npos)
            return true;
        begin = end + 1;
    }
    return false;
}

bool pathExists(const std::string& path)
{
    return platform::getFileAttributesW(platform::fromUtf8(path)) != platform::INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::string& path)
{
    const uint32_t attributes = platform::getFileAttributesW(platform::fromUtf8(path));
    return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the folder lists nothing but "." and ".."; a folder that cannot be listed is not empty (fail closed).
bool isEmptyDirectory(const std::string& folder)
{
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(platform::fromUtf8(folder + "\\*"), data, false);
    if (search == platform::INVALID_HANDLE_VALUE)
        return platform::getLastError() == platform::ERROR_FILE_NOT_FOUND;
    bool empty = true;
    do {
        if (data.name != L"." && data.name != L"..")
            empty = false;
    } while (empty && platform::findNextFileW(search, data));
    platform::findClose(search);
    return empty;
}

// The number before the first "." and the one before the next: false when either does not begin with a digit.
bool majorMinor(const std::string& version, long& major, long& minor)
{
    const size_t dot = version.find('.');
    const std::string first = version.substr(0, dot);
    const std::string rest = dot == std::string::npos ? std::string() : version.substr(dot + 1);
    const std::string second = rest.substr(0, rest.find('.'));
    auto number = [](const std::string& text, long& value) {
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
            return false;
        value = std::strtol(text.c_str(), nullptr, 10);
        return true;
    };
    if (!number(first, major))
        return false;
    if (second.empty()) {
        minor = 0;
        return true;
    }
    return number(second, minor);
}

std::string bracketedVersion(std::string version)
{
    const size_t open = version.rfind('(');
    if (open != std::string::npos)
        version = version.substr(open + 1);
    const size_t close = version.rfind(')');
    if (close != std::string::npos)
        version = version.substr(0, close);
    return version;
}

bool isSqlApplication(const std::shared_ptr<Application>& application)
{
    return application && application->getType() == VssWriterNames::kSqlServerWriter;
}

} // namespace

std::string renamedFileName(const std::string& fileName, const std::string& databaseName, const std::string& targetName)
{
    const size_t at = findNoCase(fileName, databaseName);
    if (databaseName.empty() || at == std::string::npos)
        return fileName;
    return fileName.substr(0, at) + targetName + fileName.substr(at + databaseName.size());
}

int32_t makeTargetFolder(const std::string& folder)
{
    if (createDirectories(platform::fromUtf8(folder), 0755))
        return 0;
    const SystemError error;
    if (error.code() == static_cast<int32_t>(platform::ERROR_FILE_EXISTS) ||
        error.code() == static_cast<int32_t>(platform::ERROR_ALREADY_EXISTS))
        return 0;
    return error.code() == 0 ? -1 : error.code();
}

std::string clusterStorageHint(const std::string& folder, const char* what, const char* logWhat, const char* caller)
{
    if (!startsWithNoCase(folder, kClusterStorage))
        return std::string();
    std::string volume;
    OsdepVdsManager* manager = OsdepVdsManager::instance();
    if (manager && manager->getVolumeForFile(folder, volume) == 0 &&
        platformVssDiskServices()->isPathOnClusterSharedVolume(volume))
        return std::string();
    LOG_INFO("%s - To create %s %s, CSV C:\\ClusterStorage\\Volume<number> should be "
             "present.\n",
             caller, logWhat, folder);
    return std::string(" To create ") + what + " " + folder +
           ", CSV C:\\ClusterStorage\\Volume<number> should be present.\n";
}

bool isSourceVersionSupported(const std::string& targetVersion, const std::string& sourceVersion)
{
    const std::string target = bracketedVersion(targetVersion);
    const std::string source = bracketedVersion(sourceVersion);
    if (target.empty() || source.empty())
        return false;
    long targetMajor = 0, targetMinor = 0, sourceMajor = 0, sourceMinor = 0;
    // A version that is not numeric cannot be shown to be older: it is refused.
    if (!majorMinor(target, targetMajor, targetMinor) || !majorMinor(source, sourceMajor, sourceMinor))
        return false;
    return sourceMajor < targetMajor || (sourceMajor == targetMajor && sourceMinor <= targetMinor);
}

std::string mountTargetName(const std::string& databaseName, const NameValueCollection& provisioningOptions,
                            bool mountReplaceRestore)
{
    const std::string name = provisioningOptions.getValue("dbname", "");
    if (!name.empty())
        return name;
    if (mountReplaceRestore)
        return databaseName;
    return provisioningOptions.getValue("dbnameprefix", "") + databaseName +
           provisioningOptions.getValue("dbnamesuffix", "");
}

// The state one call works on; nothing of it outlives the call.
struct SQLAppService::MountPreparation {
    MountPreparation(const NameValueCollection& given, bool replace) : options(given), mountReplaceRestore(replace) {}
    const NameValueCollection& options;
    bool mountReplaceRestore;
    std::string instance;
    std::string userName;
    std::string password;
    bool renameFiles = false;
    bool clustered = false;
    RestoreLocations locations;
    // Every source file of the call to its working target (across databases: the duplicate-target test).
    std::vector<std::pair<std::string, std::string>> allTargets;
    std::map<std::string, std::vector<std::string>> dependentVolumes;
};

int SQLAppService::prepareApplicationsForMount(const ApplicationList& applications,
                                               const NameValueCollection& provisioningOptions,
                                               bool mountReplaceRestore, const OpenFiles& configFiles)
{
    const std::string consistencyGroup = provisioningOptions.getValue("ConsistencyGroupName", "");
    const std::string dbName = provisioningOptions.getValue("dbname", "");
    const bool consistencyNaming = !consistencyGroup.empty() && dbName.empty();

    ApplicationList sqlApplications;
    std::set<std::string> names;
    for (const std::shared_ptr<Application>& application : applications)
        if (isSqlApplication(application)) {
            sqlApplications.push_back(application);
            names.insert(upperCased(application->getName()));
        }
    if (names.size() != sqlApplications.size()) {
        LOG_ERROR("PrepareApplicationsForMount: multiple same name databases selected for mount\n");
        setErrorMsg("Multiple same name databases selected for mount.");
        return kPrepareFailed;
    }
    if (sqlApplications.empty())
        return 0;

    MountPreparation work(provisioningOptions, mountReplaceRestore);
    work.instance = upperCased(trimSpace(provisioningOptions.getValue("sqlinstance", "")));
    work.userName = provisioningOptions.getValue("username", "");
    const std::string protectedPassword = provisioningOptions.getValue("password", "");
    work.password = protectedPassword.empty() ? std::string() : decryptString(protectedPassword);
    AppServiceOwner* owner = getOwner();
    if (owner)
        work.locations = owner->ownerRestoreLocations();
    const bool recover = equalsNoCase(provisioningOptions.getValue("recover", ""), "true");
    std::string recoveryTime;
    if (owner)
        getOptionValue(owner->ownerRestoreOptions(), "recoverytime", recoveryTime);

    if (owner && owner->ownerRemount() && (!recover || !recoveryTime.empty())) {
        LOG_WARN("SQLAppService::prepareApplicationsForMount - Recover not specified for remount case\n");
        return kRemountNeedsRecovery;
    }
    if (dbName.empty() && !consistencyNaming && !work.locations.isSet()) {
        LOG_WARN("prepareApplicationsForMount: Failed to find database name or consistency group name for the SQL "
                 "instance %s\n",
                 work.instance);
        return kNoInstanceName;
    }

    int code = findMountInstance(work, sqlApplications);
    if (code != 0)
        return code;
    if ((code = checkExistingDatabases(work, sqlApplications)) != 0)
        return code;

    std::vector<std::string> writers;
    VssRequestor* requestor = getRequestor();
    if (!requestor || requestor->getWriterNames(writers) != 0) {
        LOG_WARN("prepareApplicationsForMount: failed to query VSS writers");
        setErrorMsg("Faild to query VSS Writers. Please make sure VSS service is running.");
        return kPrepareFailed;
    }
    if (std::find(writers.begin(), writers.end(), VssWriterNames::kSqlServerWriter) == writers.end()) {
        LOG_WARN("prepareApplicationsForMount: failed to find SQLServerWriter");
        setErrorMsg("Faild to find SQL Server VSS Writer. Please make sure SQL Server VSS Writer service is running "
                    "and the writer is listed in \"vssadmin list writers\" command and is in a healthy state.");
        return kPrepareFailed;
    }

    if (!work.locations.isSet())
        return 0;
    return prepareRelocatedFiles(work, sqlApplications, configFiles, recover);
}

int SQLAppService::findMountInstance(MountPreparation& work, const ApplicationList& sqlApplications)
{
    const SqlInstanceMap instances = getInstanceDetails();
    if (instances.empty()) {
        LOG_ERROR("PrepareApplicationsForMount: No SQL Server instances found on the server\n");
        setErrorMsg("No SQL Server instances found on the server. Please check that the provided instance name " +
                    work.instance + " is correct and that SQL classes are registered to WMI properly.");
        return kPrepareFailed;
    }

    // A stopped writer service is reported now; one that cannot be asked about is no reason to refuse.
    WmiRequestor wmi("root\\cimv2", "", "");
    if (wmi.connect()) {
        std::shared_ptr<WmiEnumerator> services = wmi.enumerateInstances("Win32_Service", 0);
        while (std::shared_ptr<WmiInstance> service = services ? services->next(-1) : nullptr) {
            if (!equalsNoCase(service->getStringProperty("Name"), "SQLWriter"))
                continue;
            const std::string state = service->getStringProperty("State");
            if (!equalsNoCase(state, "Running")) {
                setErrorMsg("Windows service " + service->getStringProperty("DisplayName") + " is in " + state +
                            " state. Please make sure the service is running");
                return kPrepareFailed;
            }
            break;
        }
    }

    std::string server;
    std::string instancePart = kDefaultInstance;
    splitServerInstance(work.instance, server, instancePart);
    const std::string requestedInstancePart = instancePart;
    Host host;
    host.initialize();
    const std::string hostName = host.getHostName();
    const std::string shortHost = hostName.substr(0, hostName.find('.'));

    std::string targetVersion;
    bool found = false;
    for (const auto& [name, details] : instances)
        if (equalsNoCase(name, instancePart) && equalsNoCase(shortHost, server)) {
            targetVersion = details.version;
            found = true;
            LOG_DEBUG("PrepareApplicationsForMount: Found Standalone SQL instance - %s version %s\n", instancePart,
                      targetVersion);
            break;
        }

    if (!found)
        if (std::shared_ptr<Cluster> cluster = Cluster::getInstance(false)) {
            for (const Cluster::HostedApplication& hosted : cluster->getHostedApplications()) {
                LOG_TRACE("prepareApplicationsForMount: Found Clustered application applicationName=%s "
                          "networkName=%s\n",
                          hosted.name, hosted.networkName);
                const std::string otherName = hosted.networkName.empty() ? hosted.groupName : hosted.networkName;
                if (hosted.type != "SQLServer" ||
                    !(equalsNoCase(hosted.name, instancePart) || equalsNoCase(otherName, instancePart) ||
                      equalsNoCase(otherName, server)))
                    continue;
                work.instance = hosted.name;
                const size_t slash = hosted.name.rfind('\\');
                instancePart = slash == std::string::npos ? kDefaultInstance : hosted.name.substr(slash + 1);
                for (const auto& [name, details] : instances)
                    if (equalsNoCase(name, instancePart))
                        targetVersion = details.version;
                LOG_DEBUG("prepareApplicationsForMount: Found clustered SQL Instance - %s version %s\n",
                          work.instance, targetVersion);
                work.clustered = true;
                found = true;
                // The cluster names a node by its computer name: this host's short name.
                const std::string& clusterNode = shortHost;
                for (const Cluster::ApplicationNode& node : hosted.nodes) {
                    if (node.state != 1)
                        continue;
                    LOG_TRACE("prepareApplicationsForMount: SQL Server instance %s in active on node %s\n",
                              work.instance, node.name);
                    if (!equalsNoCase(node.name.substr(0, node.name.find('.')), clusterNode)) {
                        const std::string text = "SQL Server instance " + requestedInstancePart +
                                                 " is not running on node " + clusterNode;
                        LOG_WARN("prepareApplicationsForMount: %s", text);
                        setErrorMsg(text);
                        return kInstanceNotFound;
                    }
                }
                break;
            }
        }
    if (!found) {
        LOG_WARN("prepareApplicationsForMount: Failed to find SQL Instance %s\n", work.instance);
        return kInstanceNotFound;
    }

    for (const std::shared_ptr<Application>& application : sqlApplications) {
        auto vssApplication = std::dynamic_pointer_cast<VssApplication>(application);
        std::shared_ptr<VssApplication::VssApplicationDetails> details =
            vssApplication ? vssApplication->getDetails() : nullptr;
        if (!details || details->version.empty() || targetVersion.empty() ||
            isSourceVersionSupported(targetVersion, details->version))
            continue;
        LOG_ERROR("PrepareApplicationsForMount: source SQL DB %s is from version %s which is higer than target SQL "
                  "Instance version %s\n",
                  application->getName(), details->version, targetVersion);
        setErrorMsg("source SQL DB " + application->getName() + " is from version " + details->version +
                    ", while the specified target SQL Instance " + work.instance + " is of lower version " +
                    targetVersion + ". The target SQL Instance version should be same or higher than the source "
                                    "databases.");
        return kPrepareFailed;
    }
    return 0;
}

int SQLAppService::checkExistingDatabases(MountPreparation& work, const ApplicationList& sqlApplications)
{
    const bool replaceStale = equalsNoCase(work.options.getValue("overwritedatabase", ""), "stale");
    for (const std::shared_ptr<Application>& application : sqlApplications) {
        const std::string databaseName = getDatabaseName(application->getName());
        const std::string targetName = mountTargetName(databaseName, work.options, work.mountReplaceRestore);
        bool exists = false;
        if (discoverDatabase(targetName, work.instance, work.userName, work.password, exists) != 0) {
            LOG_WARN("prepareApplicationsForMount: failed to discover existing databases of instance\n");
            return kExistenceUnknown;
        }
        if (!exists)
            continue;
        bool stale = false;
        if (replaceStale) {
            std::vector<std::string> files;
            if (getPhysicalFiles(targetName, work.instance, work.userName, work.password, files) != 0) {
                LOG_INFO("prepareApplicationsForMount - failed to find files for database name %s path %s\n",
                         targetName, work.instance);
            } else {
                stale = files.empty();
                for (const std::string& file : files)
                    if (!pathExists(file)) {
                        LOG_INFO("prepareApplicationsForMount - found stale file %s for database name %s path %s\n",
                                 file, targetName, work.instance);
                        stale = true;
                        break;
                    }
            }
        }
        if (stale) {
            // Detached, never dropped: the database's remaining files stay where they are.
            if (deleteDatabase(targetName, work.instance, work.userName, work.password, false, false)) {
                LOG_DEBUG("prepareApplicationsForMount - detached database name %s path %s\n", targetName,
                          work.instance);
                continue;
            }
            LOG_WARN("prepareApplicationsForMount - Failed to detach database name %s path %s\n", targetName,
                     work.instance);
            return kApplicationExists;
        }
        LOG_WARN("prepareApplicationsForMount: discoverDatabase Instance %s dbName %s already exist\n", work.instance,
                 targetName);
        return kApplicationExists;
    }
    return 0;
}

int SQLAppService::prepareRelocatedFiles(MountPreparation& work, const ApplicationList& sqlApplications,
                                         const OpenFiles& configFiles, bool recover)
{
    work.renameFiles = equalsNoCase(work.options.getValue("renamedatabasefiles", ""), "true");
    if (work.renameFiles && !recover) {
        setErrorMsg("Not able to rename database files and also skip database recovery (leave the database in "
                    "restoring mode). Please try again and either deselect the option to rename the database files, "
                    "or select the option to recover the database.");
        return kPrepareFailed;
    }
    if (work.renameFiles && !isSysadmin(work.instance, work.userName, work.password)) {
        setErrorMsg("Not able to rename database files as the user does not have sysadmin role.");
        return kPrepareFailed;
    }
    std::shared_ptr<XmlCommand> metadata;
    if (getWriterMetadata(configFiles, metadata) != 0) {
        setErrorMsg("prepareApplicationsForMount: Failed to find Writer Metadata file.");
        return kNoWriterMetadata;
    }
    if (work.clustered) {
        std::shared_ptr<WmiInstance> resource = getClusteredSqlInstance(work.instance);
        if (!resource) {
            LOG_WARN("prepareApplicationsForMount: Could not find SQL Instance for %s\n", work.instance);
            return kExistenceUnknown;
        }
        getDependentPartitions(resource, work.dependentVolumes);
    }
    if (work.renameFiles) {
        if (work.locations.getHasVolumes()) {
            std::map<std::string, std::string> staged = work.locations.getLocations();
            for (auto& [source, target] : staged)
                target += "tal\\";
            work.locations.setLocations(staged);
        }
        if (AppServiceOwner* owner = getOwner())
            owner->storeOwnerRestoreLocations(work.locations);
    }

    for (const std::shared_ptr<Application>& application : sqlApplications) {
        const std::string databaseName = getDatabaseName(application->getName());
        const std::string targetName = mountTargetName(databaseName, work.options, work.mountReplaceRestore);
        std::vector<std::string> files;
        if (!findApplicationFiles(databaseName, application->getPath(), metadata, files)) {
            LOG_WARN("prepareApplicationsForMount: failed to find files used by the application %s\n", databaseName);
            return kPrepareFailed;
        }
        std::map<std::string, std::string> fileMap;
        for (const std::string& file : files) {
            std::string working;
            const int code = workingTarget(work, databaseName, targetName, file, working);
            if (code != 0)
                return code;
            fileMap[file] = working;
        }
        for (const auto& [source, target] : fileMap) {
            const int code = checkTarget(work, databaseName, fileMap, source, target);
            if (code != 0)
                return code;
        }
    }
    return 0;
}

int SQLAppService::workingTarget(MountPreparation& work, const std::string& databaseName,
                                 const std::string& targetName, const std::string& file, std::string& working)
{
    const bool container = file.size() >= 2 && file.compare(file.size() - 2, 2, "\\*") == 0;
    const bool renaming = work.renameFiles && !container;
    std::string finalPath;
    // A target name that is not one plain file-name part would carry the renamed file out of its folder.
    if (renaming && (targetName.find_first_of("\\/:") != std::string::npos || targetName == "." ||
                     targetName == "..")) {
        setErrorMsg("Target database name " + targetName + " cannot stand in a file name.");
        return kPrepareFailed;
    }
    const RestoreLocations& locations = work.locations;
    if (locations.getUseSourceLocation()) {
        working = renaming ? folderOf(file) + "\\tal\\" + fileNameOf(file) : file;
        if (renaming)
            finalPath = folderOf(file) + "\\" + renamedFileName(fileNameOf(file), databaseName, targetName);
    } else if (locations.getHasFiles()) {
        const std::string target = locations.getTarget(file);
        working = renaming ? folderOf(target) + "\\tal\\" + fileNameOf(target) : target;
        if (renaming)
            finalPath = folderOf(target) + "\\" + renamedFileName(fileNameOf(target), databaseName, targetName);
    } else {
        std::string source;
        std::string target;
        for (const auto& [from, to] : locations.getLocations())
            if (startsWithNoCase(file, from) && from.size() > source.size()) {
                source = from;
                target = to;
            }
        if (source.empty()) {
            working = file;
        } else {
            if (target.empty()) {
                LOG_WARN("prepareApplicationsForMount: Target path is empty.\n");
                setErrorMsg("Target path is empty");
                return kPrepareFailed;
            }
            // The target as the request gave it: cut after the backslash before its last "\tal\".
            std::string given = target;
            const size_t staged = target.rfind("\\tal\\");
            if (staged != std::string::npos)
                given = target.substr(0, staged + 1);
            if (renaming) {
                const std::string renamed =
                    folderOf(file) + "\\" + renamedFileName(fileNameOf(file), databaseName, targetName);
                finalPath = given + renamed.substr(source.size());
            }
            working = (container ? given : target) + file.substr(source.size());
        }
    }
    if (leavesItsFolder(working) || (!finalPath.empty() && leavesItsFolder(finalPath))) {
        setErrorMsg("Target file " + working + " of " + file + " leaves its folder.");
        return kPrepareFailed;
    }
    if (renaming && pathExists(finalPath)) {
        LOG_WARN("prepareApplicationsForMount: application %s sourcefile  %s. The target file %s is already exist\n",
                 databaseName, file, finalPath);
        setErrorMsg("Target file " + finalPath + " is already exists.");
        return kPrepareFailed;
    }
    return 0;
}

int SQLAppService::checkTarget(MountPreparation& work, const std::string& databaseName,
                               const std::map<std::string, std::string>& fileMap, const std::string& source,
                               const std::string& target)
{
    const bool container = source.size() >= 2 && source.compare(source.size() - 2, 2, "\\*") == 0;
    if (container) {
        const std::string folder = folderOf(target);
        for (const auto& [otherSource, otherTarget] : fileMap) {
            const bool otherContainer =
                otherSource.size() >= 2 && otherSource.compare(otherSource.size() - 2, 2, "\\*") == 0;
            if (!otherContainer && startsWithNoCase(otherTarget, folder)) {
                LOG_WARN("prepareApplicationsForMount: FileStream's targe path %s is collision with other file's "
                         "target path %s\n",
                         folder, otherTarget);
                setErrorMsg("FileStream's target path " + folder + " is collision with other file's target path " +
                            otherTarget + ".");
                return kPrepareFailed;
            }
        }
        if (folder.size() > 3) {
            const int32_t error = makeTargetFolder(folder);
            if (error != 0) {
                const SystemError system(error);
                std::string text = "Failed to create FileStream target directory " + folder +
                                   ". Error: " + system.message();
                text += clusterStorageHint(folder, "FileStream target directory", "FileStream target directory",
                                           "prepareApplicationsForMount");
                LOG_WARN("prepareApplicationsForMount: failed to create FileStream target directory: %s. error: %s\n",
                         folder, system.message());
                setErrorMsg(text);
                return kPrepareFailed;
            }
        }
        if (!isDirectory(folder)) {
            LOG_WARN("prepareApplicationsForMount: FileStream target %s is not a directory\n", folder);
            setErrorMsg("FileStream target " + folder + " is not a directory.");
            return kPrepareFailed;
        }
        if (!isEmptyDirectory(folder)) {
            LOG_WARN("prepareApplicationsForMount: FileStream target directory %s is not empty\n", folder);
            setErrorMsg(" FileStream target directory " + folder + "is not empty.");
            return kPrepareFailed;
        }
        return 0;
    }

    if (!target.empty() && pathExists(target)) {
        LOG_WARN("prepareApplicationsForMount: application %s temporary target file %s is already exist\n",
                 databaseName, target);
        setErrorMsg("Temporary target file " + target + " is already exists.");
        return kPrepareFailed;
    }
    for (const auto& [earlierSource, earlierTarget] : work.allTargets)
        if (equalsNoCase(earlierTarget, target)) {
            LOG_WARN("prepareApplicationsForMount: Target file %s is same for source file %s and %s\n", target,
                     earlierSource, source);
            setErrorMsg("Target file " + target + " is same for source file " + earlierSource + " and " + source +
                        ".");
            return kPrepareFailed;
        }
    work.allTargets.emplace_back(source, target);

    const std::string drive = target.substr(0, 2);
    std::string mountPoint;
    OsdepVdsManager* manager = OsdepVdsManager::instance();
    // The path lookup answers a drive's root for any letter, so the root must also name a volume of its own.
    std::wstring volumeOfDrive;
    if (drive.size() < 2 || !manager || manager->findVolumeUuid(drive + "\\", mountPoint, false) != 0 ||
        !platform::getVolumeNameForVolumeMountPointW(platform::fromUtf8(drive + "\\"), volumeOfDrive)) {
        LOG_WARN("prepareApplicationsForMount: application %s drive %s does not exist\n", databaseName, drive);
        setErrorMsg("Drive " + drive + " does not exists.");
        return kPrepareFailed;
    }
    const std::string folder = folderOf(target);
    if (!equalsNoCase(folder, drive) && folder.size() > 3) {
        const int32_t error = makeTargetFolder(folder);
        if (error != 0) {
            const SystemError system(error);
            std::string text = "Failed to create directory " + folder + ". Error: " + system.message();
            text += clusterStorageHint(folder, "target path", "target path", "prepareApplicationsForMount");
            LOG_WARN("prepareApplicationsForMount: Failed to create directory: %s. error: %s\n", folder,
                     system.message());
            setErrorMsg(text);
            return kPrepareFailed;
        }
    }
    if (!work.clustered)
        return 0;

    std::string volume;
    const int lookup = manager->getVolumeForFile(folder, volume);
    if (lookup == 0 && platformVssDiskServices()->isPathOnClusterSharedVolume(volume)) {
        LOG_INFO("prepareApplicationsForMount - destination %s on volume %s is on CSV. Ignoring resource dependency "
                 "check\n",
                 folder, volume);
        return 0;
    }
    if (lookup != 0)
        LOG_WARN("prepareApplicationsForMount: getVolumeForFile for %s failed err %d", volume, lookup);
    bool dependent = false;
    if (lookup == 0)
        for (const auto& [dependentVolume, mountPoints] : work.dependentVolumes)
            if (equalsNoCase(dependentVolume, volume))
                dependent = true;
    if (dependent)
        return 0;
    const std::string text = "Either the target disk resource for " + folder + "(" + volume +
                             ") is not present in the cluster group or the cluster resource of the Sql Server " +
                             work.instance + " does not have a dependency on it.";
    LOG_WARN("prepareApplicationsForMount: %s", text);
    setErrorMsg(text);
    printSQLDependentPartitions();
    return kPrepareFailed;
}
