#include "hostagents/zurozira/cluster/cluster_node_validator.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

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

bool ClusterNodeValidator::isThisNode(const std::string& nodeName)
{
    std::string self;
    if (!platform::computerNameDnsFullyQualified(self) || self.empty())
        return false;
    return equalsNoCase(firstLabel(nodeName), firstLabel(self));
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
    const int32_t mode = modeOf(nodeState_);
    const std::vector<Cluster::HostedApplication>& records = cluster->getHostedApplications();
    bool found = false;
    for (const Cluster::HostedApplication& record : records) {
        if (!equalsNoCase(record.type, "SQLServer") && !equalsNoCase(record.type, "SQLServerAvailabilityGroup"))
            continue;
        std::string name;
        std::string path;
        if (record.kind == Cluster::kSqlAvailabilityGroup) {
            name = availabilityGroupItemName(record, appName_);
            path = record.name;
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
            if (!isThisNode(node.name))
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
    // The restore of an availability group whose primary replica is this node would pass here; the picture holds
    // no primary replicas yet, so it is reported as not found like any other.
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
    const int32_t mode = modeOf(nodeState_);
    const std::vector<Cluster::HostedApplication>& records = cluster->getHostedApplications();
    bool found = false;
    for (const Cluster::HostedApplication& record : records) {
        if (!equalsNoCase(record.type, "Exchange") || !equalsNoCase(record.name, appName_))
            continue;
        found = true;
        for (const Cluster::ApplicationNode& node : record.nodes) {
            if (!isThisNode(node.name))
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
