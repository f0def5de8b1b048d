#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <atomic>

namespace {

constexpr int kClusterUnreachable = -1;

// This agent reaches no failover cluster's management interface: no disk resource can be read, removed or added.
// An empty request asks nothing of the cluster and succeeds.
class UnreachableClusterDiskHelpers : public ClusterDiskHelpers {
public:
    int getDiskResourceDetails(const std::string& diskName, DiskResourceDetails&) override
    {
        LOG_WARN("getDiskResourceDetails - the cluster cannot be reached from this agent (disk %s)\n", diskName);
        return kClusterUnreachable;
    }
    int removeDiskFromCluster(const std::string& diskName) override
    {
        LOG_WARN("removeDiskFromCluster - the cluster cannot be reached from this agent (disk %s)\n", diskName);
        return kClusterUnreachable;
    }
    int addDisksToCluster(std::map<std::string, DiskResourceDetails> disks, const std::string&) override
    {
        if (disks.empty())
            return 0;
        LOG_WARN("addDisksToCluster - the cluster cannot be reached from this agent (%d disks)\n",
                 static_cast<int>(disks.size()));
        return kClusterUnreachable;
    }
    std::string addDiskToCluster(const std::string& diskName, const std::string&, std::string& message) override
    {
        LOG_WARN("addDiskToCluster - the cluster cannot be reached from this agent (disk %s)\n", diskName);
        message = "The failover cluster cannot be reached from this agent.";
        return std::string();
    }
    int addResourceDependency(const std::string& resourceName, const std::string& dependencyName) override
    {
        LOG_WARN("addResourceDependency - the cluster cannot be reached from this agent (%s on %s)\n", resourceName,
                 dependencyName);
        return kClusterUnreachable;
    }
};

UnreachableClusterDiskHelpers defaultHelpers;
std::atomic<ClusterDiskHelpers*> installedHelpers{nullptr};

} // namespace

ClusterDiskHelpers* clusterDiskHelpers()
{
    ClusterDiskHelpers* helpers = installedHelpers.load();
    return helpers ? helpers : &defaultHelpers;
}

void setClusterDiskHelpers(ClusterDiskHelpers* helpers) { installedHelpers.store(helpers); }
