/*
 * Builds a picture of a failover cluster by walking WMI: first this host's name and DNS suffix,
 * then the cluster's own name and address, its nodes, and the applications it hosts. Most lookups
 * start at a resource and follow associations, either to the node where it is active or through
 * its network name to the IP addresses. Results gather in members that later steps read, so order
 * matters: the domain suffix must be known before names are qualified, and the node list must be
 * filled before applications are matched against it. A missing object or null enumerator leaves a
 * field empty or a list short and does not stop the load.
 */
#include "hostagents/zurozira/cluster/windows_cluster.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/cluster/windows_cluster_node.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kCimv2Namespace = "root\\cimv2";
// Both type names are compared without regard to case against the type property of resources
// reached through dependencies, which can be of other types too.
constexpr const char* kNetworkNameType = "Network Name";
constexpr const char* kIpAddressType = "IP Address";

// Networks of a higher role than 1 (cluster traffic only) serve clients.
constexpr uint32_t kClusterOnlyNetworkRole = 1;

// A null enumerator counts as an empty one, so the loops below need no check of their own; a query
// that gave no enumerator looks the same to them as one without results.
std::shared_ptr<WmiInstance> nextOf(const std::shared_ptr<WmiEnumerator>& enumerator)
{
    return enumerator ? enumerator->next(-1) : nullptr;
}

// An interface's object path, both keys quoted for the path so that no name ends one early.
std::string networkInterfacePath(const std::string& deviceId, const std::string& systemName)
{
    return std::string(MsClusterWmiNames::kClassNetworkInterface) + ".DeviceID=" + quotedPathValue(deviceId) +
           ",SystemName=" + quotedPathValue(systemName);
}

std::string joined(const std::vector<std::string>& texts, const char* separator)
{
    std::string text;
    for (size_t n = 0; n < texts.size(); ++n)
        text += (n ? separator : "") + texts[n];
    return text;
}

} // namespace

// The node name step must run first, because it sets the domain suffix that loading the details
// uses to build FQDNs. The cluster instance is dereferenced at once, so it must not be null.
WindowsCluster::WindowsCluster(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& cluster)
{
    queryNodeName();
    loadClusterDetails(requestor, cluster);
}

std::string WindowsCluster::qualified(const std::string& name) const
{
    // With the suffix ".CORP.EXAMPLE", "NODE1" becomes "NODE1.CORP.EXAMPLE", while "node1.other"
    // is returned unchanged. If no suffix is known, the name comes back as it is.
    return name.find('.') != std::string::npos ? name : name + domainSuffix_;
}

void WindowsCluster::queryNodeName()
{
    // The suffix is worked out before the WMI connection is tried, so the early return below still
    // leaves it usable for the cluster and node FQDNs.
    std::string domain;
    if (domainSuffix_.empty() && platform::computerNameDnsDomain(domain) && !domain.empty())
        domainSuffix_ = "." + domain;
    // Upper case matches the node names, which loadNodes also converts, so that an FQDN built from
    // both has one spelling.
    domainSuffix_ = upperCased(domainSuffix_);
    // The computer's name is read through a separate connection, as the requestor given to the
    // constructor is bound to the cluster namespace.
    WmiRequestor cimv2(kCimv2Namespace, "", "");
    if (!cimv2.connect()) {
        LOG_WARN("Couldn't connect to namespace: %s to fetch node name\n", kCimv2Namespace);
        // The local node name and FQDN stay empty here, and the constructor goes on to load the
        // cluster.
        return;
    }
    if (std::shared_ptr<WmiInstance> computer = cimv2.getFirstInstance("Win32_ComputerSystem"))
        localNodeName_ = computer->getStringProperty(MsClusterWmiNames::kName);
    localNodeFqdn_ = qualified(localNodeName_);
    LOG_DEBUG("queryNodeName::NodeName: %s NodeFQDN: %s\n", localNodeName_, localNodeFqdn_);
}

void WindowsCluster::loadClusterDetails(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& cluster)
{
    name_ = cluster->getStringProperty(MsClusterWmiNames::kName);
    // Without a core network name the cluster's FQDN and IP address stay empty, but nodes and
    // applications are still loaded.
    if (std::shared_ptr<WmiInstance> core = findCoreNetworkName(requestor)) {
        // This is the resource's own name, which loadClusterIpAddress needs for its object path;
        // the name inside the private properties is the one the FQDN is made from.
        coreNetworkName_ = core->getStringProperty(MsClusterWmiNames::kName);
        if (std::shared_ptr<WmiInstance> properties = core->getObjectProperty(MsClusterWmiNames::kPrivateProperties))
            fqdn_ = qualified(properties->getStringProperty(MsClusterWmiNames::kName));
        loadClusterIpAddress(requestor);
    }
    // Nodes come before the applications because loadHypervVms and querySqlAppDetails walk the
    // node list; run earlier, they would record applications without nodes.
    loadNodes(requestor);
    loadSqlInstances(requestor);
    loadHypervVms(requestor);
    loadAvailabilityGroups(requestor);
    loadExchangeCcrInstances(requestor);
    loadDagDatabases();
    LOG_DEBUG("Cluster Details: %s, Active Node: %s, IP: %s\n", fqdn_, activeNodeName_, ipAddress_);
    for (size_t n = 0; n < nodes_.size(); ++n)
        LOG_DEBUG("Cluster Node %B: %s, State: %s, FQDN: %s, IP: %s\n", static_cast<uint64_t>(n), nodes_[n]->getName(),
                  clusterNodeStateText(nodes_[n]->getState()), nodes_[n]->getFqdn(),
                  joined(nodes_[n]->getIpAddresses(), ", "));
}

std::shared_ptr<WmiInstance> WindowsCluster::findCoreNetworkName(WmiRequestor& requestor)
{
    return nextOf(requestor.execQuery(MsClusterWmiNames::kQueryCoreNetworkName));
}

// Follows the core network name's dependencies to its IP address, so coreNetworkName_ must be set
// already.
void WindowsCluster::loadClusterIpAddress(WmiRequestor& requestor)
{
    std::shared_ptr<WmiEnumerator> dependents =
        requestor.associatorsOf(clusterResourcePath(coreNetworkName_),
                                MsClusterWmiNames::kClassResourceToDependentResource, "", "", "", "", "");
    while (std::shared_ptr<WmiInstance> resource = nextOf(dependents)) {
        if (!equalsNoCase(resource->getStringProperty(MsClusterWmiNames::kType), kIpAddressType))
            continue;
        if (std::shared_ptr<WmiInstance> properties =
                resource->getObjectProperty(MsClusterWmiNames::kPrivateProperties))
            ipAddress_ = properties->getStringProperty(MsClusterWmiNames::kAddress);
        // The first IP address resource ends the search, even if it has no private properties, so
        // the cluster gets one address at most.
        return;
    }
}

// The active node is the one on which the core network name resource is currently active. The
// result is empty if either the resource or its node can't be found.
std::string WindowsCluster::findActiveNode(WmiRequestor& requestor)
{
    std::shared_ptr<WmiInstance> core = findCoreNetworkName(requestor);
    if (!core)
        return "";
    std::shared_ptr<WmiInstance> node = nextOf(requestor.associatorsOf(
        clusterResourcePath(core->getStringProperty(MsClusterWmiNames::kName)),
        MsClusterWmiNames::kClassNodeToActiveResource, "", "", MsClusterWmiNames::kClassNode, "", ""));
    return node ? node->getStringProperty(MsClusterWmiNames::kName) : "";
}

void WindowsCluster::loadNodes(WmiRequestor& requestor)
{
    // Found before the loop, since each node's state is decided by comparison with it. If it is
    // empty, named nodes are all marked as failover.
    activeNodeName_ = upperCased(findActiveNode(requestor));
    std::shared_ptr<WmiEnumerator> found = requestor.enumerateInstances(MsClusterWmiNames::kClassNode, 0);
    while (std::shared_ptr<WmiInstance> node = nextOf(found)) {
        const std::string name = node->getStringProperty(MsClusterWmiNames::kName);
        std::vector<std::string> addresses;
        std::shared_ptr<WmiEnumerator> interfaces = requestor.associatorsOf(
            clusterNodePath(name), MsClusterWmiNames::kClassNodeToNetworkInterface, "", "", "", "", "");
        while (std::shared_ptr<WmiInstance> interface = nextOf(interfaces)) {
            const std::string path = networkInterfacePath(interface->getStringProperty(MsClusterWmiNames::kDeviceId),
                                                          interface->getStringProperty(MsClusterWmiNames::kSystemName));
            // An interface lies on one network: only the first is looked at.
            std::shared_ptr<WmiInstance> network = nextOf(
                requestor.associatorsOf(path, MsClusterWmiNames::kClassNetworkToNetworkInterface, "", "",
                                        MsClusterWmiNames::kClassNetwork, MsClusterWmiNames::kGroupComponent, ""));
            // An interface on a network with role 3 passes, as 3 > 1, and its address is kept;
            // roles 0 and 1 are left out, as is an interface for which no network is found.
            if (network && network->getUInt32Property(MsClusterWmiNames::kRole) > kClusterOnlyNetworkRole)
                addresses.push_back(interface->getStringProperty(MsClusterWmiNames::kAddress));
        }
        const std::string upper = upperCased(name);
        const int32_t state = equalsNoCase(upper, activeNodeName_) ? kClusterNodeActive : kClusterNodeFailover;
        // A node is added even when none of its addresses qualified, so applications can still be
        // matched to it.
        nodes_.push_back(std::make_shared<WindowsClusterNode>(upper, qualified(upper), addresses, state));
    }
}

void WindowsCluster::loadSqlInstances(WmiRequestor& requestor)
{
    std::shared_ptr<WmiEnumerator> resources = requestor.execQuery(MsClusterWmiNames::kQuerySqlServerResources);
    while (std::shared_ptr<WmiInstance> resource = nextOf(resources)) {
        std::shared_ptr<WmiInstance> properties = resource->getObjectProperty(MsClusterWmiNames::kPrivateProperties);
        // A resource without private properties gives no record, since the instance path is built
        // from them.
        if (!properties)
            continue;
        HostedApplication record;
        record.type = "SQLServer";
        // The kind must be set before querySqlAppDetails is called, which reads it to decide
        // whether further IP addresses are appended.
        record.kind = kSqlFailoverInstance;
        record.name = clusteredSqlInstancePath(*properties);
        LOG_DEBUG("Found clustered SQL Server instance: Network Name: %s, Instance Name: %s, Full Path: %s\n",
                  properties->getStringProperty(MsClusterWmiNames::kVirtualServerName),
                  clusteredSqlInstanceName(*properties), record.name);
        querySqlAppDetails(requestor, clusterResourcePath(resource->getStringProperty(MsClusterWmiNames::kName)),
                           record);
        hostedApplications_.push_back(record);
    }
}

// A virtual machine gets its nodes from the node list and its owner property alone, without the
// association queries used for SQL Server and Exchange. One without private properties is still
// recorded, with an empty name.
void WindowsCluster::loadHypervVms(WmiRequestor& requestor)
{
    std::shared_ptr<WmiEnumerator> resources = requestor.execQuery(MsClusterWmiNames::kQueryVirtualMachineResources);
    while (std::shared_ptr<WmiInstance> resource = nextOf(resources)) {
        HostedApplication record;
        record.type = "Microsoft Hyper-V VSS Writer";
        record.kind = kHyperVMachine;
        if (std::shared_ptr<WmiInstance> properties =
                resource->getObjectProperty(MsClusterWmiNames::kPrivateProperties))
            record.name = properties->getStringProperty(MsClusterWmiNames::kVmId);
        const std::string resourceName = resource->getStringProperty(MsClusterWmiNames::kName);
        const std::string owner = resource->getStringProperty(MsClusterWmiNames::kOwnerNode);
        // Each cluster node is listed, not just possible owners: with nodes N1 and N2 and owner
        // "n2", N1 is marked failover and N2 active. The network name and IP address stay blank.
        for (const std::shared_ptr<ClusterNode>& node : nodes_)
            record.nodes.push_back({node->getFqdn(),
                                    equalsNoCase(node->getName(), owner) ? kClusterNodeActive : kClusterNodeFailover,
                                    "", ""});
        LOG_TRACE("Found clustered Hyper-V VM %s [%s]\n", resourceName, record.name);
        hostedApplications_.push_back(record);
    }
}

void WindowsCluster::loadExchangeCcrInstances(WmiRequestor& requestor)
{
    std::shared_ptr<WmiEnumerator> resources = requestor.execQuery(MsClusterWmiNames::kQueryExchangeDatabaseResources);
    while (std::shared_ptr<WmiInstance> resource = nextOf(resources)) {
        const std::string resourceName = resource->getStringProperty(MsClusterWmiNames::kName);
        LOG_DEBUG("CCR ResourceName: %s\n", resourceName);
        HostedApplication record;
        record.type = "Exchange";
        record.kind = kExchangeCcr;
        // Cuts the name at its last slash: "A/B/DB1" gives "A/B", and a name without a slash is
        // kept whole because rfind then returns npos. Resources that share the part before the
        // slash each add a record of the same name.
        record.name = resourceName.substr(0, resourceName.rfind('/'));
        // The path needs the full resource name, not the shortened one stored in the record.
        querySqlAppDetails(requestor, clusterResourcePath(resourceName), record);
        hostedApplications_.push_back(record);
    }
}

// Names are returned as WMI spells them, so callers must compare them with the upper-cased node
// names without regard to case.
std::vector<std::string> WindowsCluster::getPossibleOwners(WmiRequestor& requestor, const std::string& resourcePath)
{
    std::vector<std::string> owners;
    std::shared_ptr<WmiEnumerator> found = requestor.associatorsOf(
        resourcePath, MsClusterWmiNames::kClassResourceToPossibleOwner, "", "", MsClusterWmiNames::kClassNode, "", "");
    while (std::shared_ptr<WmiInstance> node = nextOf(found))
        owners.push_back(node->getStringProperty(MsClusterWmiNames::kName));
    return owners;
}

// Fills the record's nodes, network name and IP address for the resource at the given path. The
// caller sets the name and kind first, and the node list must be loaded.
void WindowsCluster::querySqlAppDetails(WmiRequestor& requestor, const std::string& resourcePath,
                                        HostedApplication& record)
{
    std::shared_ptr<WmiInstance> active = nextOf(requestor.associatorsOf(
        resourcePath, MsClusterWmiNames::kClassNodeToActiveResource, "", "", MsClusterWmiNames::kClassNode, "", ""));
    // Without an active node the record's node list stays empty, but the network name and
    // addresses are still looked up below.
    if (!active) {
        LOG_DEBUG("Failed to find an active node for app %s\n", record.name);
    } else {
        const std::string activeName = active->getStringProperty(MsClusterWmiNames::kName);
        const std::vector<std::string> owners = getPossibleOwners(requestor, resourcePath);
        // The outer loop runs over the cluster's nodes, so the record keeps their order and drops
        // owners that aren't among them. With nodes N1, N2, N3, owners "n3" and "n1", and N1
        // active, the record gets N1 as active, then N3 as failover.
        for (const std::shared_ptr<ClusterNode>& node : nodes_)
            for (const std::string& owner : owners)
                if (equalsNoCase(node->getName(), owner))
                    record.nodes.push_back(
                        {node->getFqdn(),
                         equalsNoCase(node->getName(), activeName) ? kClusterNodeActive : kClusterNodeFailover, "",
                         ""});
    }
    // Two levels of dependencies are walked: from the application to its network names, then from
    // each of those to its IP addresses.
    std::shared_ptr<WmiEnumerator> dependencies =
        requestor.associatorsOf(resourcePath, MsClusterWmiNames::kClassResourceToDependentResource, "", "", "", "", "");
    while (std::shared_ptr<WmiInstance> networkName = nextOf(dependencies)) {
        if (!equalsNoCase(networkName->getStringProperty(MsClusterWmiNames::kType), kNetworkNameType))
            continue;
        std::shared_ptr<WmiEnumerator> addresses =
            requestor.associatorsOf(clusterResourcePath(networkName->getStringProperty(MsClusterWmiNames::kName)),
                                    MsClusterWmiNames::kClassResourceToDependentResource, "", "", "", "", "");
        while (std::shared_ptr<WmiInstance> address = nextOf(addresses)) {
            if (!equalsNoCase(address->getStringProperty(MsClusterWmiNames::kType), kIpAddressType))
                continue;
            // The network name is stored only once an IP address resource is found under it, so a
            // network name without one leaves the field untouched. With several, the last one read
            // stays.
            if (std::shared_ptr<WmiInstance> properties =
                    networkName->getObjectProperty(MsClusterWmiNames::kPrivateProperties)) {
                record.networkName = properties->getStringProperty(MsClusterWmiNames::kName);
                LOG_DEBUG("querySqlAppDetails::NetworkName: %s\n", record.networkName);
            }
            if (std::shared_ptr<WmiInstance> properties =
                    address->getObjectProperty(MsClusterWmiNames::kPrivateProperties)) {
                const std::string text = properties->getStringProperty(MsClusterWmiNames::kAddress);
                if (record.ipAddress.empty())
                    record.ipAddress = text;
                else if (record.kind == kSqlFailoverInstance)
                    record.ipAddress += "," + text;
                LOG_DEBUG("querySqlAppDetails::IPAddress: %s\n", record.ipAddress);
            }
        }
    }
}
