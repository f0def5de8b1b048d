/*
 * Copies a node's name, FQDN, addresses and state at construction and hands copies back through
 * the ClusterNode interface, so changing a returned address list leaves the node as it was.
 */
#pragma once
// A cluster node as the cluster's WMI provider describes it; filled once, never changed.
#include "hostagents/zurozira/cluster/cluster_node.h"

class WindowsClusterNode : public ClusterNode {
public:
    WindowsClusterNode(const std::string& name, const std::string& fqdn, const std::vector<std::string>& ipAddresses,
                       int32_t state)
        : name_(name), fqdn_(fqdn), ipAddresses_(ipAddresses), state_(state)
    {}

    std::string getName() const override { return name_; }
    std::string getFqdn() const override { return fqdn_; }
    std::vector<std::string> getIpAddresses() const override { return ipAddresses_; }
    int32_t getState() const override { return state_; }

private:
    std::string name_;
    std::string fqdn_;
    std::vector<std::string> ipAddresses_;
    // Kept as passed in; the constructor checks no range.
    int32_t state_;
};
