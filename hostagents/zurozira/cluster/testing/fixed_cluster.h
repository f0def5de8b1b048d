#pragma once
// A cluster picture that a test writes by hand, for code that only reads a picture; handed out through
// Cluster::setInstance. It is a WindowsCluster that reads nothing, so that code which asks a failover cluster's
// picture for its local node or its groups' primary replicas finds what the test set.
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/windows_cluster.h"
#include "hostagents/zurozira/cluster/windows_cluster_node.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cluster_testing {

class FixedCluster : public WindowsCluster {
public:
    FixedCluster(std::string name, std::string fqdn, std::string ipAddress, NodeList nodes)
        : name_(std::move(name)), fqdn_(std::move(fqdn)), ipAddress_(std::move(ipAddress)), nodes_(std::move(nodes))
    {}

    std::string getName() const override { return name_; }
    std::string getFqdn() const override { return fqdn_; }
    std::string getIpAddress() const override { return ipAddress_; }
    NodeList getNodes() const override { return nodes_; }
    const std::vector<HostedApplication>& getHostedApplications() const override { return hostedApplications_; }
    const std::map<std::string, std::string>& getAvailabilityGroupInstances() const override { return groupInstances_; }
    const std::map<std::string, std::string>& getAvailabilityGroupPrimaries() const override { return groupPrimaries_; }

    // The name of this host's node (empty unless set: then no node of the picture is this host).
    using WindowsCluster::setLocalNodeName;
    void addHostedApplication(const HostedApplication& application) { hostedApplications_.push_back(application); }
    void setAvailabilityGroupInstance(const std::string& group, const std::string& instancePath)
    {
        groupInstances_[group] = instancePath;
    }
    void setAvailabilityGroupPrimary(const std::string& group, const std::string& replica)
    {
        groupPrimaries_[group] = replica;
    }

private:
    std::string name_;
    std::string fqdn_;
    std::string ipAddress_;
    NodeList nodes_;
    std::vector<HostedApplication> hostedApplications_;
    std::map<std::string, std::string> groupInstances_;
    std::map<std::string, std::string> groupPrimaries_;
};

// A cluster node on the failover side unless a state is given.
inline std::shared_ptr<ClusterNode> fixedNode(const std::string& name, const std::string& fqdn,
                                              const std::vector<std::string>& addresses = {},
                                              int32_t state = kClusterNodeFailover)
{
    return std::make_shared<WindowsClusterNode>(name, fqdn, addresses, state);
}

} // namespace cluster_testing
