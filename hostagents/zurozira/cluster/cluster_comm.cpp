#include "hostagents/zurozira/cluster/cluster_comm.h"

#include "hostagents/platform/cluster_membership.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <mutex>

namespace {

std::mutex makerLock;
ClusterCommMaker installedMaker;

std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

// The cluster calls of this build: no transport between the nodes, so every addressed node fails.
class WindowsClusterComm : public ClusterComm {
public:
    explicit WindowsClusterComm(const std::set<std::string>& hosts) : hosts_(hosts) {}

    bool startTracking(const std::vector<ClusterTrackingRecord>&, std::vector<ClusterReply>& replies) override
    {
        return unavailable("startTracking", replies);
    }
    bool stopTracking(const std::vector<std::string>&, std::vector<ClusterReply>& replies) override
    {
        return unavailable("stopTracking", replies);
    }
    bool deleteBitmap(const std::vector<std::string>&, int, std::vector<ClusterReply>& replies) override
    {
        return unavailable("deleteBitmap", replies);
    }
    bool findWhereResourceRan(int type, const std::string&, uint64_t, std::vector<ClusterNodesReply>& replies) override
    {
        return unavailable(type == kVirtualMachineResource ? "find-vm-hypervisors" : "find-hosts", replies);
    }
    bool syncBitmaps(std::vector<ClusterReply>& replies) override { return unavailable("syncBitmaps", replies); }
    bool getOldestBitmap(const std::vector<std::string>&, std::vector<ClusterBitmapsReply>& replies) override
    {
        return unavailable("getOldestBitmap", replies);
    }
    bool pruneTracking(int type, const std::string&, uint64_t, std::vector<ClusterReply>& replies) override
    {
        return unavailable(type == kVirtualMachineResource ? "prune-vm-tracking" : "prune-tracking", replies);
    }

private:
    // The named hosts, else the cluster's nodes but this one.
    std::set<std::string> addressedNodes() const
    {
        if (!hosts_.empty())
            return hosts_;
        std::set<std::string> nodes;
        std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
        if (!cluster)
            return nodes;
        std::string self;
        platform::computerNameDnsFullyQualified(self);
        for (const std::shared_ptr<ClusterNode>& node : cluster->getNodes()) {
            if (node && !equalsNoCase(firstLabel(node->getName()), firstLabel(self)))
                nodes.insert(node->getName());
        }
        return nodes;
    }

    template <typename Reply>
    bool unavailable(const char* call, std::vector<Reply>& replies) const
    {
        replies.clear();
        std::string clusterName;
        if (!platform::localClusterName(clusterName)) {
            LOG_WARN("ClusterComm::%s: this host is not a cluster node\n", call);
            return false;
        }
        for (const std::string& node : addressedNodes()) {
            Reply reply;
            reply.node = node;
            reply.status = kNotAvailable;
            replies.push_back(reply);
        }
        LOG_WARN("ClusterComm::%s: calls to the other cluster nodes are not available in this build\n", call);
        return false;
    }

    std::set<std::string> hosts_;
};

} // namespace

std::string ClusterComm::getStatusText(int status)
{
    switch (status) {
    case 0: return "success";
    case kProtocolNotSupported: return "connector-to-connector protocol not supported";
    default: return SystemError(status).message();
    }
}

std::unique_ptr<ClusterComm> createClusterComm(const std::set<std::string>& hosts)
{
    {
        std::lock_guard<std::mutex> hold(makerLock);
        if (installedMaker)
            return installedMaker(hosts);
    }
    return std::make_unique<WindowsClusterComm>(hosts);
}

void setClusterCommMaker(ClusterCommMaker maker)
{
    std::lock_guard<std::mutex> hold(makerLock);
    installedMaker = std::move(maker);
}
