#include "hostagents/zurozira/cluster/cluster_monitor.h"

#include "hostagents/platform/cluster_membership.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

bool startClusterMonitor()
{
    std::string clusterName;
    if (!platform::localClusterName(clusterName)) {
        LOG_INFO("This host is not part of cluster\n");
        return false;
    }
    LOG_WARN("startClusterMonitor - this host is a node of cluster %s, but this agent carries no cluster monitor; "
             "clustered resources are not followed\n",
             clusterName);
    return false;
}

WindowsClusterMonitor* WindowsClusterMonitor::getInstance() { return nullptr; }

bool WindowsClusterMonitor::resetResource(const std::string& name)
{
    // No monitor records anything yet: there is no history of the resource to forget.
    LOG_DEBUG("WindowsClusterMonitor::resetResource: nothing recorded for %s\n", name);
    return true;
}
