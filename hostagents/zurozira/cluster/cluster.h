#pragma once
// The picture of the failover cluster the host belongs to: its name, network name and address, its nodes, the
// applications it hosts and the nodes each of them can run on. One process-wide picture, handed out by
// getInstance and never changed once built; a refresh builds a new one while holders of the old keep theirs.
#include "hostagents/zurozira/cluster/cluster_node.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Cluster {
public:
    using NodeList = std::vector<std::shared_ptr<ClusterNode>>;

    enum HostedApplicationKind : int32_t {
        kHyperVMachine = 0,
        kSqlFailoverInstance = 1,
        // An availability group or one of its databases.
        kSqlAvailabilityGroup = 2,
        // An Exchange database instance of a CCR cluster.
        kExchangeCcr = 3,
        // An Exchange database of a database availability group.
        kExchangeDag = 4,
    };

    // Where a hosted application can run: a cluster node by its FQDN, a replica or a database copy's server.
    struct ApplicationNode {
        std::string name;
        int32_t state = kClusterNodeStateNotSet;
        // The replica's or copy's address; empty for cluster nodes.
        std::string ipAddress;
        // Empty when an availability-group replica's host is a node of this cluster, else "virtual".
        std::string hostType;
    };

    // One application the cluster runs (a SQL Server instance, an availability group or one of its databases, a
    // virtual machine, an Exchange database).
    struct HostedApplication {
        // "SQLServer", "SQLServerAvailabilityGroup", "Exchange" or "Microsoft Hyper-V VSS Writer".
        std::string type;
        // The SQL Server instance path, the machine's VmID or the Exchange database.
        std::string name;
        std::string networkName;
        // A SQL Server instance's addresses joined by ",", another application's first address.
        std::string ipAddress;
        std::string dagName;
        int32_t copyCount = 0;
        std::string databaseName;
        std::string groupName;
        int32_t kind = kHyperVMachine;
        std::vector<ApplicationNode> nodes;
    };

    virtual ~Cluster() = default;

    // The process-wide picture, empty when the host is in no cluster or the cluster cannot be reached. Without the
    // refresh flag a stored picture is handed out as it is; with it a new one is built. Three failed connections
    // to the cluster's namespace end the tries for the process's life.
    static std::shared_ptr<Cluster> getInstance(bool refresh);
    // Replaces the process-wide picture (empty: none) and forgets failed connections; for tests.
    static void setInstance(std::shared_ptr<Cluster> cluster);

    virtual std::string getName() const = 0;
    virtual std::string getFqdn() const = 0;
    virtual std::string getIpAddress() const = 0;
    // The cluster nodes the application's nodes name, by FQDN or else by short name, each once, in node order.
    virtual NodeList getApplicationNodes(const HostedApplication& application) const;
    virtual NodeList getNodes() const = 0;
    // References into the picture: the caller keeps the picture's pointer while it uses them.
    virtual const std::vector<HostedApplication>& getHostedApplications() const = 0;
    // Availability-group name -> the instance path of the local node that hosts it.
    virtual const std::map<std::string, std::string>& getAvailabilityGroupInstances() const = 0;
};

// The name an availability-group item is asked for by: "\\<listener>\\<database>" when the asked name begins with
// a backslash and the group has a listener, else the database; the group's own record by the group's name; the
// instance path when the record names neither.
std::string availabilityGroupItemName(const Cluster::HostedApplication& record, const std::string& askedName);
