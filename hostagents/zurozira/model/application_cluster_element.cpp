// The "cluster" element of an application: which of the cluster's hosted applications this one is, and the nodes
// it can run on.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

std::string lowerCase(std::string text)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can become.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Gives "node1" for "node1.lab". Without a dot, find returns npos and substr keeps the whole name.
std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

const char* stateText(int32_t state) { return state == kClusterNodeActive ? "ACTIVE" : "FAILOVER"; }

XmlCommand* ipAddressElement(const std::string& address)
{
    auto element = new XmlCommand("ipaddress");
    element->setAttribute("address", address);
    return element;
}

// The record's own entry for a cluster node: by the node's full name, else by the first label of both.
const Cluster::ApplicationNode* findEntry(const Cluster::HostedApplication& record, const std::string& fqdn,
                                          std::string& lastTried)
{
    // Full names are tried across all entries before any short label. With entries "n1.east" and
    // "n1.west" and the node "n1.west", a single mixed pass would stop at "n1.east", as both share
    // the label "n1".
    for (const Cluster::ApplicationNode& entry : record.nodes)
        if (equalsNoCase(entry.name, fqdn))
            return &entry;
    for (const Cluster::ApplicationNode& entry : record.nodes) {
        // Kept for the caller's log message alone. It stays empty when the record has no nodes.
        lastTried = entry.name;
        if (equalsNoCase(firstLabel(entry.name), firstLabel(fqdn)))
            return &entry;
    }
    return nullptr;
}

} // namespace

// Looks for the first hosted application that matches this one, builds the cluster element apart
// from the tree and attaches it at the end. Without a match the application element stays as it
// was.
void Application::addCluster(XmlCommand& element)
{
    const std::vector<Cluster::HostedApplication>& records = cluster_->getHostedApplications();
    const Cluster::HostedApplication* taken = nullptr;
    for (const Cluster::HostedApplication& record : records) {
        // A record may carry either the type or the friendly type, and below either the name or
        // the path, so both are compared, ignoring case.
        bool candidate = equalsNoCase(record.type, getType()) || equalsNoCase(record.type, friendlyType_);
        if (!candidate)
            continue;
        if (!equalsNoCase(record.name, getName()) && !equalsNoCase(record.name, getPath()))
            continue;
        // An availability group is only this application when both its name and its path say so.
        if (record.kind == Cluster::kSqlAvailabilityGroup &&
            !(equalsNoCase(availabilityGroupItemName(record, getName()), getName()) &&
              equalsNoCase(record.name, getPath())))
            continue;
        taken = &record;
        break;
    }
    if (!taken)
        return;
    const Cluster::HostedApplication& record = *taken;

    // Held by a unique pointer because the element may still be discarded at the end.
    auto clusterElement = std::make_unique<XmlCommand>("cluster");
    clusterElement->setAttribute("networkname", cluster_->getFqdn());
    clusterElement->setAttribute("ipaddress", cluster_->getIpAddress());
    switch (record.kind) {
    case Cluster::kSqlFailoverInstance:
    case Cluster::kSqlAvailabilityGroup:
    case Cluster::kExchangeCcr:
        // This goes on the application element, not the cluster one, so it remains even when the
        // cluster element is discarded. It runs after saveAsXml has set the same attribute from
        // the application's own path.
        element.setAttribute("pathname",
                             record.kind == Cluster::kSqlAvailabilityGroup ? record.name : record.networkName);
        clusterElement->setAttribute("type", record.kind == Cluster::kSqlFailoverInstance ? "SQL Failover Instance"
                                             : record.kind == Cluster::kSqlAvailabilityGroup
                                                 ? "SQLServerAvailabilityGroup"
                                                 : "Exchange CCR");
        clusterElement->setAttribute("appnetworkname", record.networkName);
        clusterElement->setAttribute("appipaddress", record.ipAddress);
        break;
    case Cluster::kExchangeDag:
        element.setAttribute("pathname", record.networkName);
        clusterElement->setAttribute("type", "Exchange DAG");
        // Without a cluster name, the name of the DAG stands in for the empty one set above.
        if (cluster_->getFqdn().empty())
            clusterElement->setAttribute("networkname", record.dagName);
        break;
    // Other kinds get no type attribute, but their nodes are still listed.
    default: break;
    }

    auto nodes = new XmlCommand("nodes");
    clusterElement->addChild(nodes);
    bool wroteNode = false;
    std::vector<std::shared_ptr<ClusterNode>> owners = cluster_->getApplicationNodes(record);
    // The cluster's own node objects are preferred since they can have several addresses each.
    // Availability groups, and records for which the cluster gives no nodes, use the record's
    // entries with one address each.
    if (record.kind != Cluster::kSqlAvailabilityGroup && !owners.empty()) {
        for (const std::shared_ptr<ClusterNode>& owner : owners) {
            if (!owner)
                continue;
            auto node = new XmlCommand("node");
            std::string lastTried;
            if (const Cluster::ApplicationNode* entry = findEntry(record, owner->getFqdn(), lastTried)) {
                node->setAttribute("networkname", owner->getFqdn());
                node->setAttribute("state", stateText(entry->state));
            } else {
                // A node without an entry in the record is still written with its addresses, but
                // without name or state.
                LOG_DEBUG("Application::saveAsXml::appnodename: %s, clunodename: %s\n", lowerCase(lastTried).c_str(),
                          lowerCase(owner->getFqdn()).c_str());
            }
            for (const std::string& address : owner->getIpAddresses())
                node->addChild(ipAddressElement(address));
            nodes->addChild(node);
            wroteNode = true;
        }
    } else {
        for (const Cluster::ApplicationNode& entry : record.nodes) {
            auto node = new XmlCommand("node");
            node->setAttribute("networkname", entry.name);
            node->setAttribute("state", stateText(entry.state));
            node->addChild(ipAddressElement(entry.ipAddress));
            nodes->addChild(node);
            wroteNode = true;
        }
    }
    // A cluster element without a node to name says nothing the appliance can use.
    if (wroteNode || owners.size() >= 2)
        element.addChild(clusterElement.release());
}
