#include "hostagents/zurozira/cluster/cluster_node_validator.h"

#include "hostagents/zurozira/cluster/windows_cluster.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kNodeActive = kClusterNodeActive;
constexpr int32_t kNodeFailover = kClusterNodeFailover;

std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

// Active mode (1) unless the request asks for failover (2).
int32_t modeOf(const std::string& nodeState)
{
    return equalsNoCase(nodeState, "failover") ? kNodeFailover : kNodeActive;
}

// Appends the text unless the message holds it already; false for a repeat. An empty text is no repeat.
bool appendUnlessRepeated(std::string& message, const std::string& text)
{
    if (text.empty())
        return true;
    if (message.find(text) != std::string::npos)
        return false;
    message += text;
    return true;
}

std::string failedStateMessage(const std::string& name) { return "Application:" + name + " is in failed state"; }

// The picture's local node; only a failover cluster's picture knows it.
std::string localNodeNameOf(const std::shared_ptr<Cluster>& cluster)
{
    const std::shared_ptr<WindowsCluster> windowsCluster = std::dynamic_pointer_cast<WindowsCluster>(cluster);
    return windowsCluster ? windowsCluster->getLocalNodeName() : std::string();
}

} // namespace

void ClusterNodeValidator::setErrorMsg(const std::string& text)
{
    if (!appendUnlessRepeated(errorMessage_, text))
        LOG_INFO("setErrorMsg: Skipping repeated error message %s.", text);
}

void ClusterNodeValidator::setWarningMsg(const std::string& text)
{
    if (!appendUnlessRepeated(warningMessage_, text))
        LOG_INFO("setWarningMsg: Skipping repeated warning message %s.", text);
}

bool ClusterNodeValidator::isThisNode(const std::string& nodeName, const std::string& localNodeName)
{
    return !localNodeName.empty() && equalsNoCase(firstLabel(nodeName), localNodeName);
}

bool SqlClusterNodeValidator::isAvailableForBackup(std::string& nodeState)
{
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(true);
    if (!cluster) {
        const std::string message = "Cluster details are not found";
        LOG_INFO("SQLClusterValidator: %s\n", message);
        setErrorMsg(message);
        return false;
    }
    const std::shared_ptr<WindowsCluster> windowsCluster = std::dynamic_pointer_cast<WindowsCluster>(cluster);
    const std::string localNode = localNodeNameOf(cluster);
    const int32_t mode = modeOf(nodeState_);
    const std::vector<Cluster::HostedApplication> records = cluster->getHostedApplications();
    bool found = false;
    for (const Cluster::HostedApplication& record : records) {
        if (!equalsNoCase(record.type, "SQLServer") && !equalsNoCase(record.type, "SQLServerAvailabilityGroup"))
            continue;
        std::string name;
        std::string path;
        if (record.kind == Cluster::kSqlAvailabilityGroup) {
            // Asked as "\<listener>\<database>" when the group has a listener; the group's own record by its name.
            const bool throughListener = !record.networkName.empty() && !appName_.empty() && appName_[0] == '\\';
            name = throughListener ? "\\" + record.networkName + "\\" + record.databaseName : record.databaseName;
            if (name.empty())
                name = record.groupName;
            path = record.groupName;
        } else {
            name = record.name;
            path = name.substr(0, name.find('\\'));
            LOG_INFO("SQLClusterValidator: FOC appname %s apppath %s", name, path);
        }
        const bool matches = record.kind == Cluster::kSqlAvailabilityGroup  ? appName_ == name && appPath_ == path
                             : record.kind == Cluster::kSqlFailoverInstance ? appPath_ == path
                                                                            : false;
        if (!matches)
            continue;
        found = true;
        for (const Cluster::ApplicationNode& node : record.nodes) {
            if (!isThisNode(node.name, localNode))
                continue;
            if (record.kind == Cluster::kSqlAvailabilityGroup) {
                nodeState = node.state == kNodeActive ? "active" : node.state == kNodeFailover ? "failover" : "failed";
                if (nodeState == "failed") {
                    const std::string message = failedStateMessage(name);
                    LOG_INFO("SQLClusterValidator: %s\n", message);
                    setErrorMsg(message);
                }
                if (mode == kNodeActive && node.state == kNodeActive)
                    return true;
            } else if (node.state == kNodeActive) {
                return true;
            }
        }
    }
    if (found)
        return false;
    // A database being restored into a group may not be in the group yet: the node of the group's primary replica
    // takes it.
    if (jobType_ == "restore" && windowsCluster) {
        const std::map<std::string, std::string>& primaries = windowsCluster->getAvailabilityGroupPrimaries();
        const auto primary = primaries.find(appPath_);
        if (primary != primaries.end() && isThisNode(primary->second, localNode)) {
            nodeState = "active";
            LOG_INFO("SqlClusterNodeValidator::isAvailableForBackup - Application %s path %s not found. But we can "
                     "restore as this is active node",
                     appName_, appPath_);
            return true;
        }
    }
    const std::string message = "Application:" + appName_ + " not found";
    LOG_INFO("SQLClusterValidator: %s\n", message);
    setErrorMsg(message);
    return false;
}

bool ExchangeClusterNodeValidator::isAvailableForBackup(std::string& nodeState)
{
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(true);
    if (!cluster)
        return false;
    const std::string localNode = localNodeNameOf(cluster);
    const int32_t mode = modeOf(nodeState_);
    const std::vector<Cluster::HostedApplication> records = cluster->getHostedApplications();
    bool found = false;
    for (const Cluster::HostedApplication& record : records) {
        if (!equalsNoCase(record.type, "Exchange") || !equalsNoCase(record.name, appName_))
            continue;
        found = true;
        for (const Cluster::ApplicationNode& node : record.nodes) {
            if (!isThisNode(node.name, localNode))
                continue;
            if (node.state == kNodeActive || node.state == kNodeFailover) {
                nodeState = node.state == kNodeActive ? "active" : "failover";
                if (nodeState_.empty() || node.state == mode)
                    return true;
                continue;
            }
            nodeState = "failed";
            const std::string message = failedStateMessage(appName_);
            LOG_INFO("ExchangeValidator: %s\n", message);
            setErrorMsg(message);
            return false;
        }
    }
    if (found)
        return false;
    const std::string message = "Application:" + appName_ + " is not found";
    LOG_INFO("ExchangeValidator: %s\n", message);
    setErrorMsg(message);
    return false;
}
