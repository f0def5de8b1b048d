// Change tracking across a failover cluster's nodes: a clustered SQL Server instance or virtual machine may have
// run on other nodes since the previous backup, and each node's activity monitor kept only the changes made there.
// Before the copy the other nodes' bitmaps of the tracked files go into the job's bitmap folder, where the copy
// engine merges them into this node's; a node that gives none leaves an empty file, which makes the engine copy
// those files whole. After a successful copy the nodes may forget where the applications ran before it.
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster_comm.h"
#include "hostagents/zurozira/cluster/cluster_monitor.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include "rux/common/utils/string_utils.h"

#include <limits>

namespace {

using NodeSet = std::set<std::string>;

constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;

// Seconds since 1970 as a FILETIME; false when it does not fit.
bool fileTimeOf(uint64_t seconds, uint64_t& fileTime)
{
    if (seconds > (std::numeric_limits<uint64_t>::max() - kTicksFrom1601To1970) / kTicksPerSecond)
        return false;
    fileTime = seconds * kTicksPerSecond + kTicksFrom1601To1970;
    return true;
}

bool isSqlServer(const std::shared_ptr<Application>& application)
{
    return equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter) ||
           equalsNoCase(application->getType(), "SqlInstance");
}

std::string joined(const NodeSet& nodes)
{
    std::string text;
    for (const std::string& node : nodes)
        text += (text.empty() ? "" : ", ") + node;
    return text;
}

std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

bool isThisHost(const std::string& node)
{
    std::string self;
    return platform::computerNameDnsFullyQualified(self) && equalsNoCase(firstLabel(node), firstLabel(self));
}

} // namespace

std::set<std::string> VssOOBAppBackupHandler::getNodesWhereApplicationRan(
    const std::shared_ptr<Application>& application)
{
    const std::string key = application->getPath();
    if (auto cached = resourceNodesCache.find(key); cached != resourceNodesCache.end())
        return cached->second;
    const bool sql = isSqlServer(application);
    std::unique_ptr<ClusterComm> call = createClusterComm(sql ? getApplicationHostNames(application) : NodeSet(), true);
    // A time that does not fit asks for the whole history: more nodes than needed, never fewer.
    uint64_t since = kTicksFrom1601To1970;
    fileTimeOf(lastConsistencyPoint, since);
    std::vector<ClusterNodesReply> replies;
    if (!call->findWhereResourceRan(sql ? ClusterComm::kSqlServerResource : ClusterComm::kVirtualMachineResource,
                                    key, since, replies))
        LOG_WARN("Not all cluster nodes responded to FindWhereResourceRan(%s)\n", key);
    NodeSet nodes;
    NodeSet silent;
    for (const ClusterNodesReply& reply : replies) {
        if (reply.status != 0)
            silent.insert(reply.node);
        nodes.insert(reply.nodes.begin(), reply.nodes.end());
    }
    if (sql)
        LOG_INFO("SQL Server instance %s ran on %s", key, joined(nodes));
    else
        LOG_INFO("Hyper-V VM %s [%s] ran on %s", application->getName(), key, joined(nodes));
    resourceNodesCache[key] = nodes;
    // A node that did not say where the application ran may have run it: its changes are not known.
    for (const std::string& node : silent)
        if (!nodes.count(node) && !isThisHost(node))
            silentNodes[key].insert(node);
    return nodes;
}

bool VssOOBAppBackupHandler::ensureRemoteBitmapDir()
{
    if (!remoteBitmapDir.empty())
        return true;
    SessionContext* session = service->getSession();
    const std::string jobName = session ? session->getJobName() : std::string();
    // The job's name becomes one folder below the temporary-data folder and nothing else.
    if (!isPlainName(jobName)) {
        LOG_WARN("fetchRemoteBitmaps: the job name '%s' cannot name the folder of the cluster nodes' bitmaps\n",
                 jobName);
        return false;
    }
    remoteBitmapDir = platform::fromUtf8(InstallationPaths::instance()->tmpDataPath(jobName));
    return true;
}

bool VssOOBAppBackupHandler::storeNodeBitmaps(const std::string& node, int status,
                                              const std::vector<std::string>& bitmaps,
                                              const std::vector<std::string>& files)
{
    if (!ensureRemoteBitmapDir())
        return false;
    std::string name = node;
    // The node's name becomes part of a file name in the folder: a name that could reach elsewhere is replaced by
    // a plain one of our own, and whatever the node sent is dropped, so its files are copied whole.
    bool refused = false;
    if (!isPlainName(node)) {
        std::string& substitute = substituteNodeNames[node];
        if (substitute.empty())
            substitute = "unnamed-node-" + std::to_string(substituteNodeNames.size());
        LOG_WARN("Refusing the bitmaps of cluster node '%s': its name is not a plain name; its files are copied whole "
                 "(node %s)",
                 node, substitute);
        name = substitute;
        refused = true;
    } else if (status != 0) {
        LOG_WARN("Failed to get a bitmap from %s: %s", node, ClusterComm::getStatusText(status));
    } else if (bitmaps.size() != files.size()) {
        LOG_WARN("Remote call to get bitmaps succeeded, but we only received %u bitmaps and requested %u",
                 static_cast<unsigned>(bitmaps.size()), static_cast<unsigned>(files.size()));
    }
    const bool useBitmaps = !refused && status == 0 && bitmaps.size() == files.size();
    bool marked = true;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::wstring path = platform::fromUtf8(files[i]);
        if (useBitmaps && !bitmaps[i].empty()) {
            if (changeTracker->writeRemoteBitmap(remoteBitmapDir, name, path, bitmaps[i]))
                continue;
        } else if (useBitmaps) {
            LOG_WARN("Failed to get a bitmap for %s from %s", files[i], name);
        }
        // The empty file tells the engine that this node's changes to the file are not known.
        if (!changeTracker->writeEmptyRemoteBitmap(remoteBitmapDir, name, path)) {
            LOG_WARN("fetchRemoteBitmaps: no mark of node %s could be left for %s", name, files[i]);
            marked = false;
        }
    }
    return marked;
}

bool VssOOBAppBackupHandler::fetchRemoteBitmaps()
{
    ApplicationList clustered;
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (application && isSqlServerOrHyperVApp(application))
            clustered.push_back(application);
    if (clustered.empty())
        return true;

    changeTracker->queryTrackedFiles();
    std::map<NodeSet, std::vector<std::string>> groups;
    std::map<std::string, std::vector<std::string>> filesByPath;
    for (const std::shared_ptr<Application>& application : clustered) {
        std::vector<std::string>& group = groups[getNodesWhereApplicationRan(application)];
        std::shared_ptr<AppService> appService = getAppService(application->getType());
        if (!appService)
            continue;
        for (const std::string& file : appService->getFileListForApplications({application}, "", true)) {
            if (!changeTracker->isTracked(platform::fromUtf8(file)))
                continue;
            group.push_back(file);
            filesByPath[application->getPath()].push_back(file);
        }
    }

    NodeSet all;
    for (const auto& [nodes, files] : groups)
        all.insert(nodes.begin(), nodes.end());
    std::vector<ClusterReply> synced;
    if (!createClusterComm(all)->syncBitmaps(synced))
        for (const ClusterReply& reply : synced)
            if (reply.status != 0)
                LOG_WARN("Sync bitmaps failed on remote node %s: %s\n", reply.node,
                         ClusterComm::getStatusText(reply.status));

    bool marked = true;
    for (const auto& [nodes, files] : groups) {
        if (files.empty())
            continue;
        std::vector<ClusterBitmapsReply> replies;
        createClusterComm(nodes)->getOldestBitmap(files, replies);
        NodeSet answered;
        for (const ClusterBitmapsReply& reply : replies) {
            answered.insert(reply.node);
            marked = storeNodeBitmaps(reply.node, reply.status, reply.bitmaps, files) && marked;
        }
        // A node the application ran on that did not answer at all gave nothing either.
        for (const std::string& node : nodes)
            if (!answered.count(node) && !isThisHost(node))
                marked = storeNodeBitmaps(node, ClusterComm::kNotAvailable, {}, files) && marked;
    }
    for (const auto& [path, nodes] : silentNodes)
        for (const std::string& node : nodes) {
            LOG_WARN("fetchRemoteBitmaps: node %s did not say whether %s ran on it; its files are copied whole", node,
                     path);
            marked = storeNodeBitmaps(node, ClusterComm::kNotAvailable, {}, filesByPath[path]) && marked;
        }
    return marked;
}

void VssOOBAppBackupHandler::pruneRemoteTracking()
{
    uint64_t cutoff = 0;
    // Without a previous backup (or with a time that does not fit) nothing is old enough to drop.
    if (lastConsistencyPoint == 0 || !fileTimeOf(lastConsistencyPoint, cutoff))
        return;
    NodeSet handled;
    for (const std::shared_ptr<Application>& application : service->getApplications()) {
        if (!application || !isSqlServerOrHyperVApp(application) || !handled.insert(application->getPath()).second)
            continue;
        const bool sql = isSqlServer(application);
        std::vector<ClusterReply> replies;
        createClusterComm(sql ? getApplicationHostNames(application) : NodeSet(), true)
            ->pruneTracking(sql ? ClusterComm::kSqlServerResource : ClusterComm::kVirtualMachineResource,
                            application->getPath(), cutoff, replies);
    }
}

bool VssOOBAppBackupHandler::resetClusterMonitorResources()
{
    WindowsClusterMonitor* monitor = WindowsClusterMonitor::getInstance();
    if (!monitor)
        return false;
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (application && equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter))
            monitor->resetResource(application->getPath());
    return true;
}
