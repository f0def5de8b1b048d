#pragma once
// The picture of the failover cluster the host belongs to: its name, network name and address, its nodes, the
// applications it hosts and which nodes can own each of them. One process-wide picture, handed out by
// getInstance; callers keep the pointer only while they need it.
#include "hostagents/zurozira/cluster/cluster_node.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Cluster {
public:
    using NodeList = std::vector<std::shared_ptr<ClusterNode>>;

    // What kind of clustered application a hosted application is.
    enum Kind : int32_t {
        kSqlFailoverInstance = 1,
        kSqlAvailabilityGroup = 2,
        kExchangeCcr = 3,
        kExchangeDag = 4,
    };

    // One node of a hosted application as the application itself sees it.
    struct NodeEntry {
        std::string name;
        // 1: the application is active on this node.
        int32_t state = 0;
        std::string address;
    };

    // One application the cluster hosts (a SQL Server instance or availability group, an Exchange database ...).
    struct HostedApplication {
        std::string resourceType;
        std::string fullName;
        std::string networkName;
        bool instanceIsNamed = false;
        std::string ipAddress;
        // Of an Exchange database availability group.
        std::string secondNetworkName;
        std::string instanceName;
        std::string path;
        // Of a SQL Server availability group or one of its databases (kind kSqlAvailabilityGroup).
        std::string availabilityGroupName;
        std::string databaseName;
        int32_t kind = 0;
        std::vector<NodeEntry> nodes;
    };

    Cluster(const std::string& name, const std::string& networkName, const std::string& ipAddress,
            const NodeList& nodes)
        : name_(name), networkName_(networkName), ipAddress_(ipAddress), nodes_(nodes)
    {}
    virtual ~Cluster() = default;

    // The process-wide picture, empty when the host is in no cluster or the cluster cannot be reached. Nothing
    // reads the cluster service's own state yet, so only a picture given to setInstance is ever handed out; the
    // refresh flag asks for a new reading and changes nothing until then.
    static std::shared_ptr<Cluster> getInstance(bool refresh);
    // Replaces the process-wide picture (empty: none).
    static void setInstance(std::shared_ptr<Cluster> cluster);

    virtual std::string getName() const { return name_; }
    virtual std::string getNetworkName() const { return networkName_; }
    virtual std::string getIpAddress() const { return ipAddress_; }
    virtual NodeList getNodes() const { return nodes_; }
    virtual std::vector<HostedApplication>& getHostedApplications() { return hostedApplications_; }
    // The nodes that can own the application (by its full name); empty when none.
    virtual NodeList getOwnerNodes(const HostedApplication& application) const;

    // Availability-group name -> the instance path that hosts it (server, backslash, instance; the server alone for
    // a default instance).
    virtual std::map<std::string, std::string> getAvailabilityGroupInstances() const { return availabilityGroups_; }

    void addHostedApplication(const HostedApplication& application) { hostedApplications_.push_back(application); }
    void setAvailabilityGroupInstance(const std::string& group, const std::string& instancePath)
    {
        availabilityGroups_[group] = instancePath;
    }
    void setOwnerNodes(const std::string& fullName, const NodeList& owners) { ownerNodes_[fullName] = owners; }

private:
    std::string name_;
    std::string networkName_;
    std::string ipAddress_;
    NodeList nodes_;
    std::vector<HostedApplication> hostedApplications_;
    std::map<std::string, NodeList> ownerNodes_;
    std::map<std::string, std::string> availabilityGroups_;
};
