#pragma once
// One node of the host's failover cluster: its name, its fully qualified name, its client-network addresses and
// whether it owns the cluster's core network name. Held by shared pointer in the cluster's node list.
#include <cstdint>
#include <string>
#include <vector>

// Where a cluster node or an application's node stands. Cluster nodes are only ACTIVE or FAILOVER.
enum ClusterNodeState : int32_t {
    kClusterNodeStateNotSet = 0,
    kClusterNodeActive = 1,
    kClusterNodeFailover = 2,
    kClusterNodeFailed = 3,
};

// The state as log lines print it: "ACTIVE", "FAILOVER", "FAILED " (with its blank) or "UNKNOWN".
const char* clusterNodeStateText(int32_t state);

class ClusterNode {
public:
    virtual ~ClusterNode() = default;

    virtual std::string getName() const = 0;
    virtual std::string getFqdn() const = 0;
    virtual std::vector<std::string> getIpAddresses() const = 0;
    virtual int32_t getState() const = 0;
};
