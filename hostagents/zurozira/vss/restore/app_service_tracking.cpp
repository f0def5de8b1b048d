// Change tracking of the applications' files: started when an out-of-band backup prepares, pruned after its copy,
// here and on the other cluster nodes that may own a clustered SQL Server instance or Hyper-V machine next.
#include "hostagents/zurozira/vss/restore/app_service.h"

#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster_comm.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/file_size.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "rux/common/utils/string_utils.h"
#include "zurozira/version.h"

#include <map>
#include <typeinfo>

namespace {

using HostSet = std::set<std::string>;

// Backups of databases and of their logs are written anew each time: tracking their changes serves nothing.
bool isBackupFile(const std::string& file) { return endsWithNoCase(file, ".bak") || endsWithNoCase(file, ".trn"); }

// The nodes that share the application's files: the hosts of a clustered SQL Server instance; for anything else
// none named, which addresses the cluster's other nodes.
HostSet hostSetOf(const std::shared_ptr<Application>& application)
{
    // An empty set serves as a map key like any other, so everything that is not a clustered SQL
    // Server instance ends up in one group and one cluster call.
    return isClusteredSqlServerApp(application) ? getApplicationHostNames(application) : HostSet();
}

std::string joined(const std::vector<std::string>& texts, const char* separator)
{
    std::string text;
    // The separator is added only once text holds something, so {"a", "b"} with ", " gives "a, b"
    // and nothing leads or trails.
    for (const std::string& part : texts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// A malformed block-size setting leaves the file untracked (its next backup copies it whole) rather than ending
// the service thread.
uint64_t startTrackingFile(FileChangeTracker& tracker, const std::wstring& path, GUID& volumeGuid,
                           ClusterTrackingRecord& record)
{
    try {
        // The tracker fills volumeGuid and three fields of the record through these pointers; the
        // caller adds the names and the signature afterwards.
        return tracker.startTracking(path, &volumeGuid, &record.fileId, &record.fileSize, &record.blockSize);
    } catch (const std::bad_cast&) {
        LOG_WARN("checkClusterProtocol: the BlockSizesForCBT setting cannot be read, %W is not tracked", path);
        return 0;
    }
}

} // namespace

// Works in two passes: the first starts tracking on this host and collects a record per file, the
// second sends the records to the other nodes, one call per host set. Returns 0, or
// kClusterVersionMismatch with the error message set; files already tracked here stay tracked in
// that case.
int AppService::checkClusterProtocol(const ApplicationList& applications)
{
    if (!changeTracker_)
        return 0;
    // The setting counts mebibytes and the shift turns it into bytes: 100 becomes 104,857,600.
    const uint64_t threshold = ConnectorConfig::instance()->getLongValue(kConfigDriverChangeTrackingThreshold) << 20;
    std::map<HostSet, std::vector<ClusterTrackingRecord>> recordsByHosts;
    for (const auto& [application, files] : getFileListsByApplication(applications)) {
        std::vector<ClusterTrackingRecord>& records = recordsByHosts[hostSetOf(application)];
        for (const std::string& file : files) {
            const std::wstring path = platform::fromUtf8(file);
            // The comparison is strict, so a file of exactly the threshold size is still tracked.
            if (isBackupFile(file) || getFileSizeByName(path) < threshold)
                continue;
            GUID volumeGuid{};
            ClusterTrackingRecord record;
            // Zero means the file is not tracked here, so no record of it may reach the other
            // nodes.
            if (startTrackingFile(*changeTracker_, path, volumeGuid, record) == 0)
                continue;
            // Local tracking is already running at this point; only the announcement to the other
            // nodes is limited to SQL Server and Hyper-V.
            if (!isSqlServerOrHyperVApp(application))
                continue;
            record.fileName = file;
            record.volumeGuid = platform::guidText(volumeGuid);
            record.volumeName = platform::toUtf8(changeTracker_->getVolumeGuid(path));
            // Needs the GUID that startTrackingFile has just filled in, so it cannot move above
            // that call.
            record.volumeSignature = changeTracker_->getVolumeSignature(volumeGuid);
            records.push_back(record);
        }
    }

    for (const auto& [hosts, records] : recordsByHosts) {
        // The first pass creates an entry for each application's host set even when none of its
        // files qualified; such a group needs no call.
        if (records.empty())
            continue;
        std::unique_ptr<ClusterComm> call = createClusterComm(hosts);
        std::vector<ClusterReply> replies;
        if (call->startTracking(records, replies))
            continue;
        std::vector<std::string> outdated;
        // Goes through all replies before failing, so that the message names each incompatible
        // host of this group and not just the first.
        for (const ClusterReply& reply : replies) {
            if (reply.status != ClusterComm::kProtocolNotSupported)
                continue;
            LOG_ERROR("Cluster host %s is running a connector version that does not support the same "
                      "connector-to-connector protocol.  Please upgrade all cluster hosts to the same connector "
                      "version.\n",
                      reply.node);
            outdated.push_back(reply.node);
        }
        if (!outdated.empty()) {
            setErrorMsg(std::string(" This host is running version ") + ZUROZIRA_VERSION +
                        " but the following cluster hosts are running a version that is not compatible: " +
                        joined(outdated, ", "));
            // Ends the second pass at once: host sets later in the map are not contacted.
            return kClusterVersionMismatch;
        }
        // Any other non-zero status is only logged, so a node that could not start tracking does
        // not fail the backup's preparation.
        for (const ClusterReply& reply : replies) {
            if (reply.status != 0)
                LOG_WARN("AppService::checkClusterProtocol: cluster host %s did not start change tracking: %s\n",
                         reply.node, ClusterComm::getStatusText(reply.status));
        }
    }
    return 0;
}

// A mode of -1 ends tracking of the files altogether; any other value is handed on to the bitmap
// deletion, here and on the other nodes alike.
void AppService::deleteTrackingBitmaps(const ApplicationList& applications, int mode)
{
    if (!changeTracker_)
        return;
    changeTracker_->queryTrackedFiles();
    std::map<HostSet, std::vector<std::string>> filesByHosts;
    for (const auto& [application, files] : getFileListsByApplication(applications)) {
        std::vector<std::string>& others = filesByHosts[hostSetOf(application)];
        for (const std::string& file : files) {
            const std::wstring path = platform::fromUtf8(file);
            // A file that is not tracked on this host is left out of the request to the other
            // nodes as well.
            if (!changeTracker_->isTracked(path))
                continue;
            if (mode == -1)
                changeTracker_->stopTracking(path);
            else
                changeTracker_->deleteBitmaps(path, mode);
            if (isSqlServerOrHyperVApp(application))
                others.push_back(file);
        }
    }
    // Runs after the local work is complete; the replies are not evaluated, so the outcome on
    // other nodes does not change what happens here.
    for (const auto& [hosts, files] : filesByHosts) {
        if (files.empty())
            continue;
        std::unique_ptr<ClusterComm> call = createClusterComm(hosts);
        std::vector<ClusterReply> replies;
        if (mode == -1)
            call->stopTracking(files, replies);
        else
            call->deleteBitmap(files, mode, replies);
    }
}
