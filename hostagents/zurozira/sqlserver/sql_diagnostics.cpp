// What SQLAppService does for support rather than for a job's data: diagnostic log lines when a backup misses
// databases, the disks of clustered instances, and copies of the instances' error logs. Callers go on whatever
// these find.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/cluster/cluster_disks.h"
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/common/file_copy.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>

namespace {

// The agent's code for "Application discovery failed. Check whether it is configured and running correctly".
constexpr int kApplicationDiscoveryFailed = 5011;
constexpr const char* kCimNamespace = "root\\cimv2";
// An enumeration that fails is tried five times in all, three seconds apart.
constexpr int kEnumerationRetries = 4;
constexpr const char* kDependentResources = "MSCluster_ResourceToDependentResource";
constexpr const char* kWhiteSpace = " \t\n\v\f\r";
constexpr uint32_t kResourceOnline = 2;

std::string trimmedSpace(const std::string& text)
{
    const size_t begin = text.find_first_not_of(kWhiteSpace);
    // Text of white space alone has no first character to start from; without this return substr
    // would be given npos and throw.
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(kWhiteSpace) - begin + 1);
}

// A name without a dot comes back whole, because find then gives npos as the length:
// "node1.example" and "node1" both become "node1".
std::string beforeFirstDot(const std::string& name) { return name.substr(0, name.find('.')); }

// The local machine's name as the host record finds it, up to its first ".".
std::string shortHostName()
{
    Host host;
    host.initialize();
    return beforeFirstDot(host.getHostName());
}

// Both passes over the items in diagnoseOfflineApplications use this test, so the second looks up
// only paths that the first has entered in the map.
bool isSqlItem(const BackupItem& item)
{
    return item.getType() == VssWriterNames::kSqlServerWriter || item.getType() == AppService::kSqlInstance;
}

// The first Win32_Service the predicate takes, on a fresh connection; null when none or WMI cannot be reached.
template <typename Takes>
std::shared_ptr<WmiInstance> findService(Takes takes)
{
    WmiRequestor requestor(kCimNamespace, "", "");
    if (!requestor.connect())
        return nullptr;
    std::shared_ptr<WmiEnumerator> services = requestor.enumerateInstances("Win32_Service", kEnumerationRetries);
    // A null enumerator and the end of the list both end the loop, so a failed enumeration looks
    // to the caller like a service that does not exist.
    while (std::shared_ptr<WmiInstance> service = services ? services->next(-1) : nullptr)
        if (takes(*service))
            return service;
    return nullptr;
}

// The cluster's view of an instance path: whether the SQL Server resource whose network name is the key is
// online here, with a line for each way it is not.
bool clusterResourceOnline(const std::string& key, const std::string& host)
{
    WmiRequestor cluster(MsClusterWmiNames::kNamespace, "", "");
    if (!cluster.connect())
        return false;
    std::shared_ptr<WmiEnumerator> resources = cluster.execQuery(MsClusterWmiNames::kQuerySqlServerResources);
    while (std::shared_ptr<WmiInstance> resource = resources ? resources->next(-1) : nullptr) {
        const std::string name = resource->getStringProperty(MsClusterWmiNames::kName);
        std::shared_ptr<WmiInstance> properties = resource->getObjectProperty(MsClusterWmiNames::kPrivateProperties);
        const std::string instance =
            properties ? properties->getStringProperty(MsClusterWmiNames::kInstanceName) : std::string();
        std::string networkName;
        std::shared_ptr<WmiEnumerator> dependents =
            cluster.associatorsOf(clusterResourcePath(name), kDependentResources, "", "", "", "", "");
        while (std::shared_ptr<WmiInstance> dependent = dependents ? dependents->next(-1) : nullptr) {
            if (!equalsNoCase(dependent->getStringProperty("Type"), "Network Name"))
                continue;
            std::shared_ptr<WmiInstance> network = dependent->getObjectProperty(MsClusterWmiNames::kPrivateProperties);
            if (network && equalsNoCase(network->getStringProperty(MsClusterWmiNames::kName), key)) {
                networkName = network->getStringProperty(MsClusterWmiNames::kName);
                break;
            }
        }
        // Still empty when none of this resource's network names is the key, so the next resource
        // is tried.
        if (networkName.empty())
            continue;
        const uint32_t state = resource->getUInt32Property("State");
        if (state != kResourceOnline)
            LOG_DEBUG("DIAG: Windows Cluster Resource group %s with Network Name %s(Instance name %s) is not "
                      "online(state:%d)\n",
                      name, networkName, instance, state);
        // Reduced to its first label because host was shortened the same way; a full DNS name
        // would otherwise never equal it. The owner only decides whether a line is logged, while
        // the result rests on the state.
        const std::string owner = beforeFirstDot(resource->getStringProperty(MsClusterWmiNames::kOwnerNode));
        if (!equalsNoCase(owner, host))
            LOG_DEBUG("DIAG: Windows Cluster Resource group %s with Network Name %s(Instance name %s) is owned by "
                      "host %s\n",
                      name, networkName, instance, owner);
        return state == kResourceOnline;
    }
    return false;
}

// Copies the file into the agent's own folder under the name, replacing an earlier copy: the old entry is
// removed (never followed, were it a link) and the copy is created anew, so nothing is written through a link.
bool copyIntoOwnFolder(const std::wstring& source, const std::wstring& target)
{
    const uint32_t attributes = platform::getFileAttributesW(target);
    // With nothing at the target there is nothing to delete. An old entry that cannot be deleted
    // ends the attempt before the copy starts.
    if (attributes != platform::INVALID_FILE_ATTRIBUTES && !platform::deleteFileW(target))
        return false;
    return copyFile(source, target, 0);
}

} // namespace

// Only writes log lines: the error code is read and never changed. It first settles for each
// distinct instance path whether the instance runs, then looks up the single databases, and those
// only where the writer service and the instance were both found running.
void SQLAppService::diagnoseOfflineApplications(int* errorCode, const std::vector<BackupItem>& items)
{
    // Instance path (trimmed, upper-cased) -> whether its instance runs; items of one path share an entry.
    std::map<std::string, bool> instancePaths;
    for (const BackupItem& item : items)
        if (isSqlItem(item))
            instancePaths.emplace(upperCased(trimmedSpace(item.getPath())), false);
    // Leaves before the first WMI or SQL call, so other errors, a null code and a job without SQL
    // items cost nothing.
    if (instancePaths.empty() || !errorCode || *errorCode != kApplicationDiscoveryFailed)
        return;

    bool writerRunning = false;
    // A service that is not found leaves writerRunning false without a log line. The instance
    // checks below are made all the same; only the database lookups depend on the flag.
    if (std::shared_ptr<WmiInstance> writer = findService(
            [](WmiInstance& service) { return equalsNoCase(service.getStringProperty("Name"), "SQLWriter"); })) {
        const std::string state = writer->getStringProperty("State");
        writerRunning = equalsNoCase(state, "Running");
        if (!writerRunning)
            LOG_DEBUG("DIAG: Windows service %s is not running(state:%s)", writer->getStringProperty("DisplayName"),
                      state);
    }

    const std::string host = shortHostName();
    const SqlInstanceMap instances = getInstanceDetails();
    for (auto& [key, running] : instancePaths) {
        std::vector<std::string> parts;
        // Splits the path at each backslash: "NODE1\INST1" gives two parts and "NODE1" one. An
        // empty path still gives one empty part, so parts[0] below always exists.
        for (size_t begin = 0;;) {
            const size_t end = key.find('\\', begin);
            parts.push_back(key.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
            if (end == std::string::npos)
                break;
            begin = end + 1;
        }
        const std::string server = parts.size() <= 2 ? parts[0] : std::string();
        // One part means the default instance, which is listed as MSSQLSERVER. With three or more
        // parts server and instance are both empty, so the path matches no instance by name and is
        // left to the cluster check.
        const std::string instance = parts.size() == 1 ? "MSSQLSERVER" : parts.size() == 2 ? parts[1] : std::string();

        // Set only when a matching service was found here, running or not. Otherwise the cluster
        // is asked, even if the instance is known on this machine.
        bool checkedLocally = false;
        const bool known = std::any_of(instances.begin(), instances.end(),
                                       [&](const auto& entry) { return equalsNoCase(entry.first, instance); });
        if (equalsNoCase(server, host) && known) {
            // Tested against the end of the service's command line, so that instance SQL1 matches
            // -sSQL1 but not -sSQL10. The comparison ignores letter case because the instance was
            // cut from an upper-cased key.
            const std::string pattern = "sqlservr.exe\" -s" + instance;
            std::shared_ptr<WmiInstance> service = findService(
                [&](WmiInstance& found) { return endsWithNoCase(found.getStringProperty("PathName"), pattern); });
            if (service) {
                checkedLocally = true;
                const std::string state = service->getStringProperty("State");
                running = equalsNoCase(state, "Running");
                if (!running)
                    LOG_DEBUG("DIAG:Windows service %s for SQL Instance %s is not running(state:%s)",
                              service->getStringProperty("DisplayName"), instance, state);
            }
        }
        if (!checkedLocally)
            running = clusterResourceOnline(key, host);
    }

    for (const BackupItem& item : items) {
        // The key must be formed exactly as in the first pass: operator[] would enter an unknown
        // path as not running, and the item would be skipped without a line. isSqlItem stands
        // first to keep other items away from the map.
        if (!isSqlItem(item) || !writerRunning || !instancePaths[upperCased(trimmedSpace(item.getPath()))])
            continue;
        std::string server, instance;
        splitServerInstance(upperCased(trimmedSpace(item.getPath())), server, instance);
        // A server other than this host may be a cluster network name. The instance is then taken
        // from the entry with that network name, whatever the path said; if several entries match,
        // the last one counts, and with none the split result stays.
        if (!equalsNoCase(server, host))
            for (const auto& [name, details] : instances)
                if (equalsNoCase(details.networkName, server))
                    instance = name;
        bool found = false;
        const int result =
            discoverDatabase(item.getName(), server + "\\" + instance, item.getUserName(), item.getPassword(), found);
        // Two different outcomes share this line: the lookup itself failed, or it succeeded and
        // the database was not there.
        if (result != kSqlSucceeded || !found)
            LOG_DEBUG("DIAG: Could not find SQL DB name %s path %s in SQL Server\n", item.getName(), item.getPath());
        else
            LOG_DEBUG("DIAG: Found SQL DB name %s path %s in SQL Server\n", item.getName(), item.getPath());
    }
}

// Logs each instance with its network name, then the volumes and mount points its cluster resource
// depends on. Instances without a network name get the first line only.
void SQLAppService::printSQLDependentPartitions()
{
    for (const auto& [name, details] : getInstanceDetails()) {
        LOG_INFO("DIAG - printSQLDependentPartitions - instanceName: %s, networkname: %s", name, details.networkName);
        if (details.networkName.empty())
            continue;
        // The default instance goes by the network name alone: SQLNET with MSSQLSERVER gives
        // "SQLNET", SQLNET with INST1 gives "SQLNET\INST1".
        const std::string clusterName =
            details.networkName + (equalsNoCase(name, "MSSQLSERVER") ? std::string() : "\\" + name);
        std::shared_ptr<WmiInstance> resource = getClusteredSqlInstance(clusterName);
        if (!resource)
            continue;
        // Made anew for each instance, so that one instance's volumes are not logged under the
        // next.
        std::map<std::string, std::vector<std::string>> partitions;
        getDependentPartitions(resource, partitions);
        for (const auto& [volume, mountPoints] : partitions) {
            std::string joined;
            for (const std::string& mountPoint : mountPoints)
                joined += (joined.empty() ? "" : ",") + mountPoint;
            LOG_INFO("DIAG - printSQLDependentPartitions - Volume: %s, MountPoints: %s", volume, joined);
        }
    }
}

// Asks each instance for the path of its error log, copies that file and its numbered
// predecessors, and appends the path of each finished copy to files. A failure is logged and costs
// only that instance or that file; the result is 0 on every path.
int SQLAppService::gatherAppLogs(std::vector<std::string>& files)
{
    const SqlInstanceMap instances = getInstanceDetails();
    // Upper-cased once here because it serves both as the server to connect to and as the prefix
    // of the default instance's copies.
    const std::string host = upperCased(shortHostName());
    // The agent's own temporary folder (0700, never a link), not the shared one: there another local user could
    // plant a link where a copy is to be written.
    std::wstring folder;
    if (!platform::getTempPathW(folder)) {
        LOG_WARN("gatherAppLogs - no temporary folder of the agent's own: %s\n", SystemError().message());
        return 0;
    }
    std::string targetFolder = platform::toUtf8(folder);
    if (targetFolder.empty() || targetFolder.back() != '\\')
        targetFolder += '\\';

    for (const auto& [name, details] : instances) {
        const bool defaultInstance = equalsNoCase(name, "MSSQLSERVER");
        // Without a network name the server is this host: "NODE1\INST1" for a named instance,
        // "NODE1" for the default one.
        const std::string server = (details.networkName.empty() ? host : details.networkName) +
                                   (defaultInstance ? std::string() : "\\" + name);
        // The output is used as a path as it stands, so everything else must stay out of it: -h -1
        // drops the column headings and NOCOUNT the count of rows. With nullopt no -M is added.
        const SqlCommand command = SqlCommand::query(server, "SET NOCOUNT ON;SELECT SERVERPROPERTY('ErrorLogFileName')",
                                                     {"-h", "-1"}, std::nullopt);
        std::string output;
        const int result = runSQLCommand(command, "", "", output, kQuerySeconds, 0);
        // Tested before the general failure so that a refused log-on gets its own message, without
        // the output.
        if (result == kSqlRefused) {
            LOG_WARN("gatherAppLogs: runSQLCommand %s failed due to authentication issue\n", command.text());
            continue;
        }
        if (result != kSqlSucceeded) {
            LOG_WARN("gatherAppLogs: runSQLCommand %s failed %s\n", command.text(), output);
            continue;
        }
        const std::string errorLog = trimmedSpace(output);
        // Keeps the copies of several instances apart in one folder, as their logs commonly share
        // a file name. ERRORLOG becomes "SQLNET_ERRORLOG" for a clustered instance,
        // "NODE1_ERRORLOG" for the default one and "INST1_ERRORLOG" for a named one.
        const std::string prefix = !details.networkName.empty() ? details.networkName : defaultInstance ? host : name;
        std::string current = errorLog;
        // The first pass takes the log itself, the next ones ERRORLOG.1, ERRORLOG.2 and so on, up
        // to the first name that does not exist. A gap in the numbers therefore ends the search.
        for (int generation = 1;; ++generation) {
            const size_t lastSeparator = current.rfind('\\');
            // An answer that holds no backslash, such as an empty one, is no full path and ends
            // the loop before anything is copied.
            if (lastSeparator == std::string::npos ||
                platform::getFileAttributesW(platform::fromUtf8(current)) == platform::INVALID_FILE_ATTRIBUTES)
                break;
            const std::string copyName = prefix + "_" + current.substr(lastSeparator + 1);
            const std::string target = targetFolder + copyName;
            // Part of the name comes from the server's answer, so it is checked before anything is
            // deleted or written under it. A refused name or a failed copy does not end the loop;
            // the next generation is still tried.
            if (!isPlainName(copyName)) {
                LOG_WARN("gatherAppLogs - Failed to copy file from %s to %s, error %s\n", current, target,
                         std::string("the name leaves the folder"));
            } else if (copyIntoOwnFolder(platform::fromUtf8(current), platform::fromUtf8(target))) {
                files.push_back(target);
            } else {
                LOG_WARN("gatherAppLogs - Failed to copy file from %s to %s, error %s\n", current, target,
                         SystemError().message());
            }
            current = errorLog + "." + std::to_string(generation);
        }
    }
    return 0;
}
