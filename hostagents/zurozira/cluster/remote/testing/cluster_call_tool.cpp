// Makes one of the agent's calls to the other nodes of its cluster, from the installation under the platform root
// (ZUROZIRA_PLATFORM_ROOT), for the whole-program tests: the agent issues these calls only from inside backups of
// clustered applications. It sets up what the agent's start-up sets up for them (configuration, certificates, the
// cluster picture and its monitor, the transport and the change-tracking functions) and prints each node's reply
// as one line of JSON: {"node": ..., "status": ..., "nodes": [...]} or {..., "bitmaps": [...]}.
//   zur-cluster-call [--include-local] [--nodes NODE,...] find-hosts <SQL instance path> <since FILETIME>
//                                                         prune-tracking <SQL instance path> <cutoff FILETIME>
//                                                         start-tracking <file>...   (here first, as a backup does)
//                                                         stop-tracking <file>...
//                                                         get-oldest-bitmap <file>...
//                                                         sync-bitmaps
// Exits 0 once the replies are printed (whatever their statuses), 2 on a wrong command line, 1 when a file cannot be
// tracked here.
#include "hostagents/platform/com.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster_comm.h"
#include "hostagents/zurozira/cluster/cluster_monitor.h"
#include "hostagents/zurozira/cluster/remote/cluster_remote_calls.h"
#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

template <typename Texts>
std::string jsonList(const Texts& texts)
{
    std::string out = "[";
    for (const std::string& text : texts)
        out += (out.size() > 1 ? ", " : "") + jsonText(text);
    return out + "]";
}

void printReply(const ClusterReply& reply, const std::string& more = std::string())
{
    std::printf("{\"node\": %s, \"status\": %d%s}\n", jsonText(reply.node).c_str(), reply.status, more.c_str());
}

std::set<std::string> splitNodes(const std::string& text)
{
    std::set<std::string> nodes;
    for (size_t start = 0; start <= text.size();) {
        const size_t comma = text.find(',', start);
        const std::string node = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!node.empty())
            nodes.insert(node);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return nodes;
}

int usage()
{
    std::fprintf(stderr, "usage: zur-cluster-call [--include-local] [--nodes NODE,...] <function> <argument>...\n");
    return 2;
}

// As a backup of a clustered application does: each file is tracked here, then on the other nodes under this
// node's file id, sizes and volume.
int startTracking(ClusterComm& call, const std::vector<std::string>& files)
{
    FileChangeTracker& tracker = getFileChangeTracker();
    std::vector<ClusterTrackingRecord> records;
    for (const std::string& file : files) {
        const std::wstring path = platform::fromUtf8(file);
        GUID volumeGuid{};
        ClusterTrackingRecord record;
        if (tracker.startTracking(path, &volumeGuid, &record.fileId, &record.fileSize, &record.blockSize) == 0) {
            std::fprintf(stderr, "zur-cluster-call: %s cannot be tracked here\n", file.c_str());
            return 1;
        }
        record.fileName = file;
        record.volumeGuid = platform::guidText(volumeGuid);
        record.volumeName = platform::toUtf8(tracker.getVolumeGuid(path));
        record.volumeSignature = tracker.getVolumeSignature(volumeGuid);
        records.push_back(record);
    }
    std::vector<ClusterReply> replies;
    call.startTracking(records, replies);
    for (const ClusterReply& reply : replies)
        printReply(reply);
    return 0;
}

int callNodes(ClusterComm& call, const std::string& function, const std::vector<std::string>& arguments)
{
    std::vector<ClusterReply> replies;
    uint64_t time = 0;
    const bool resourceCall = function == "find-hosts" || function == "prune-tracking";
    if (resourceCall && (arguments.size() != 2 || !readRemoteCallNumber(arguments[1], time)))
        return usage();
    if (function == "find-hosts") {
        std::vector<ClusterNodesReply> found;
        call.findWhereResourceRan(ClusterComm::kSqlServerResource, arguments[0], time, found);
        for (const ClusterNodesReply& reply : found)
            printReply(reply, ", \"nodes\": " + jsonList(reply.nodes));
        return 0;
    }
    if (function == "get-oldest-bitmap") {
        std::vector<ClusterBitmapsReply> bitmaps;
        call.getOldestBitmap(arguments, bitmaps);
        for (const ClusterBitmapsReply& reply : bitmaps)
            printReply(reply, ", \"bitmaps\": " + jsonList(reply.bitmaps));
        return 0;
    }
    if (function == "start-tracking")
        return startTracking(call, arguments);
    if (function == "prune-tracking")
        call.pruneTracking(ClusterComm::kSqlServerResource, arguments[0], time, replies);
    else if (function == "stop-tracking")
        call.stopTracking(arguments, replies);
    else if (function == "sync-bitmaps" && arguments.empty())
        call.syncBitmaps(replies);
    else
        return usage();
    for (const ClusterReply& reply : replies)
        printReply(reply);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool includeLocal = false;
    std::set<std::string> nodes;
    int at = 1;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
        if (std::strcmp(argv[at], "--include-local") == 0)
            includeLocal = true;
        else if (std::strcmp(argv[at], "--nodes") == 0 && at + 1 < argc)
            nodes = splitNodes(argv[++at]);
        else
            return usage();
    }
    if (at >= argc)
        return usage();
    const std::string function = argv[at];
    const std::vector<std::string> arguments(argv + at + 1, argv + argc);

    InstallationPaths* paths = InstallationPaths::instance();
    paths->initFromRegistry();
    // The agent's own log stays the agent's: this program's lines go to a file of their own beside it.
    TalvoroLogger::instance()->openLog(platform::fromUtf8(paths->logDir), "zur-cluster-call.log", 2, 1 << 20, 0644);
    ConnectorConfig::instance()->setConfigDirectory(paths->configDir);
    // The other agents challenge the caller with the installation's session key.
    setKeyFileDirectory(paths->configDir);
    // The cluster picture is read over WMI, as the agent's is.
    platform::coInitializeEx(platform::COINIT_MULTITHREADED);
    // This node answers for itself without a connection, from its own monitor's move log and its own tracker.
    if (includeLocal)
        startClusterMonitor();
    registerClusterRemoteCalls();

    std::unique_ptr<ClusterComm> call = createClusterComm(nodes, includeLocal);
    const int result = callNodes(*call, function, arguments);
    std::fflush(stdout);
    if (WindowsClusterMonitor* monitor = WindowsClusterMonitor::getInstance())
        monitor->stop();
    platform::coUninitialize();
    return result;
}
