#pragma once
// One node of the host's failover cluster: its name, its fully qualified name and its client-network addresses.
// Held by shared pointer in the cluster's node list.
#include <string>
#include <vector>

class ClusterNode {
public:
    ClusterNode() = default;
    ClusterNode(const std::string& name, const std::string& fqdn, const std::vector<std::string>& ipAddresses)
        : name_(name), fqdn_(fqdn), ipAddresses_(ipAddresses)
    {}
    virtual ~ClusterNode() = default;

    virtual std::string getName() const { return name_; }
    virtual std::string getFqdn() const { return fqdn_; }
    virtual std::vector<std::string> getIpAddresses() const { return ipAddresses_; }

private:
    std::string name_;
    std::string fqdn_;
    std::vector<std::string> ipAddresses_;
};
