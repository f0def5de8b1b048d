#include "hostagents/zurozira/cluster/cluster.h"

#include "hostagents/zurozira/cluster/windows_cluster.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <mutex>

namespace {

// After this many failed connections in a row the namespace is taken to be missing for good.
constexpr int kMaxFailedClusterConnections = 3;

// The stored picture and the failure count; a copy of the pointer and its replacement never overlap. Builds are
// made one at a time under a lock of their own, so a reader of the stored picture never waits for one.
std::mutex clusterPictureMutex;
std::mutex clusterBuildMutex;
std::shared_ptr<Cluster> clusterPicture;
int failedClusterConnections = 0;

std::shared_ptr<Cluster> storedClusterPicture()
{
    std::lock_guard<std::mutex> lock(clusterPictureMutex);
    return clusterPicture;
}

std::string shortName(const std::string& name) { return name.substr(0, name.find('.')); }

} // namespace

const char* clusterNodeStateText(int32_t state)
{
    switch (state) {
    case kClusterNodeActive: return "ACTIVE";
    case kClusterNodeFailover: return "FAILOVER";
    case kClusterNodeFailed: return "FAILED ";
    default: return "UNKNOWN";
    }
}

std::shared_ptr<Cluster> Cluster::getInstance(bool refresh)
{
    if (!refresh)
        if (std::shared_ptr<Cluster> stored = storedClusterPicture())
            return stored;
    std::lock_guard<std::mutex> build(clusterBuildMutex);
    {
        std::lock_guard<std::mutex> lock(clusterPictureMutex);
        if (failedClusterConnections >= kMaxFailedClusterConnections)
            return clusterPicture;
    }
    WmiRequestor requestor(MsClusterWmiNames::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_INFO("Couldn't connect to namespace: %s\n", MsClusterWmiNames::kNamespace);
        std::lock_guard<std::mutex> lock(clusterPictureMutex);
        ++failedClusterConnections;
        return clusterPicture;
    }
    {
        std::lock_guard<std::mutex> lock(clusterPictureMutex);
        failedClusterConnections = 0;
    }
    std::shared_ptr<WmiEnumerator> clusters = requestor.enumerateInstances(MsClusterWmiNames::kClassCluster, 0);
    std::shared_ptr<WmiInstance> instance = clusters ? clusters->next(-1) : nullptr;
    // Built outside the picture's lock: a build reads much of WMI, and readers go on with the stored picture.
    std::shared_ptr<Cluster> built = instance ? std::make_shared<WindowsCluster>(requestor, instance) : nullptr;
    std::lock_guard<std::mutex> lock(clusterPictureMutex);
    if (built)
        clusterPicture = built;
    return clusterPicture;
}

void Cluster::setInstance(std::shared_ptr<Cluster> cluster)
{
    std::lock_guard<std::mutex> lock(clusterPictureMutex);
    clusterPicture = std::move(cluster);
    failedClusterConnections = 0;
}

Cluster::NodeList Cluster::getApplicationNodes(const HostedApplication& application) const
{
    std::vector<std::string> names;
    for (const ApplicationNode& node : application.nodes)
        names.push_back(upperCased(node.name));
    NodeList result;
    for (const std::shared_ptr<ClusterNode>& node : getNodes()) {
        const std::string fqdn = upperCased(node->getFqdn());
        bool matches = false;
        for (const std::string& name : names)
            matches = matches || equalsNoCase(name, fqdn);
        for (const std::string& name : names)
            matches = matches || equalsNoCase(shortName(name), shortName(fqdn));
        if (matches)
            result.push_back(node);
    }
    return result;
}

std::string availabilityGroupItemName(const Cluster::HostedApplication& record, const std::string& askedName)
{
    std::string name = record.databaseName.empty() ? record.groupName : record.databaseName;
    if (!record.networkName.empty() && !askedName.empty() && askedName[0] == '\\')
        name = "\\" + record.networkName + "\\" + name;
    return name.empty() ? record.name : name;
}
