#pragma once
// The cluster picture read from the failover cluster's WMI provider (root\mscluster) and this host's own names,
// once, by the constructor; the object keeps no connection and never changes afterwards.
#include "hostagents/zurozira/cluster/cluster.h"

#include <memory>
#include <string>
#include <vector>

class WmiInstance;
class WmiRequestor;

class WindowsCluster : public Cluster {
public:
    // `requestor` is connected to root\mscluster; `cluster` is its MSCluster_Cluster instance.
    WindowsCluster(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& cluster);

    std::string getName() const override { return name_; }
    std::string getFqdn() const override { return fqdn_; }
    std::string getIpAddress() const override { return ipAddress_; }
    NodeList getNodes() const override { return nodes_; }
    const std::vector<HostedApplication>& getHostedApplications() const override { return hostedApplications_; }
    const std::map<std::string, std::string>& getAvailabilityGroupInstances() const override { return groupInstances_; }
    // Availability-group name -> the name of its primary replica.
    virtual const std::map<std::string, std::string>& getAvailabilityGroupPrimaries() const { return groupPrimaries_; }

    std::string getLocalNodeName() const { return localNodeName_; }

protected:
    // A picture that reads nothing: the base of pictures written by hand.
    WindowsCluster() = default;
    void setLocalNodeName(const std::string& name) { localNodeName_ = name; }

private:
    void queryNodeName();
    void loadClusterDetails(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& cluster);
    // The core network-name resource, or none.
    std::shared_ptr<WmiInstance> findCoreNetworkName(WmiRequestor& requestor);
    void loadClusterIpAddress(WmiRequestor& requestor);
    std::string findActiveNode(WmiRequestor& requestor);
    void loadNodes(WmiRequestor& requestor);
    void loadSqlInstances(WmiRequestor& requestor);
    void loadHypervVms(WmiRequestor& requestor);
    void loadExchangeCcrInstances(WmiRequestor& requestor);
    void querySqlAppDetails(WmiRequestor& requestor, const std::string& resourcePath, HostedApplication& record);
    std::vector<std::string> getPossibleOwners(WmiRequestor& requestor, const std::string& resourcePath);
    // Availability groups and Exchange DAG databases come from the agent's scripts, not from the cluster's WMI.
    void loadAvailabilityGroups(WmiRequestor& requestor);
    void getAvailabilityGroupDetails(std::vector<HostedApplication>& records, const std::string& serverName);
    // Empty when the host is a node of this cluster (by FQDN), else "virtual".
    std::string getHostType(const std::string& hostName) const;
    void loadDagDatabases();
    // Whether this node reports the DAG database: one held on several cluster nodes is reported by each of them,
    // one with a single copy only by the computer that holds it.
    bool reportsDagDatabase(const HostedApplication& record, const std::string& computerName) const;
    // The name followed by the domain suffix unless it holds a "." already.
    std::string qualified(const std::string& name) const;

    std::string name_;
    std::string ipAddress_;
    std::string fqdn_;
    NodeList nodes_;
    std::vector<HostedApplication> hostedApplications_;
    std::string localNodeName_;
    std::string localNodeFqdn_;
    std::string coreNetworkName_;
    std::string domainSuffix_;
    std::string activeNodeName_;
    std::map<std::string, std::string> groupInstances_;
    std::map<std::string, std::string> groupPrimaries_;
};
