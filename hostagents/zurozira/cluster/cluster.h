#pragma once
// The picture of the failover cluster the host belongs to: its name, network name and address, and its nodes.
// One process-wide picture, handed out by getInstance; callers keep the pointer only while they need it.
#include "hostagents/zurozira/cluster/cluster_node.h"

#include <memory>
#include <string>
#include <vector>

class Cluster {
public:
    using NodeList = std::vector<std::shared_ptr<ClusterNode>>;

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

private:
    std::string name_;
    std::string networkName_;
    std::string ipAddress_;
    NodeList nodes_;
};
