/*
 * Supplies the text with which WMI calls find and change failover-cluster objects: connect to the
 * namespace, select objects with a WQL query or follow association classes from one to another,
 * then read properties or run methods. The queries are complete statements, but the two names
 * ending in Prefix are open-ended and give valid text only once the caller appends a name and the
 * closing quote.
 */
#pragma once
// WMI namespace, classes, queries and properties of the Windows failover cluster.

namespace MsClusterWmiNames {

inline constexpr const char* kNamespace = "root\\mscluster";
// A cluster can hold many Network Name resources, one for each clustered role that has its own
// name; the coreresource condition leaves only the name of the cluster itself.
inline constexpr const char* kQueryCoreNetworkName =
    "select * from MSCluster_Resource where type = 'Network Name' and coreresource = 'true'";
// A node's object path is this prefix, the node's name and a closing double quote.
inline constexpr const char* kNodePathPrefix = "MSCluster_Node.Name=\"";
// The type is compared as a whole, so 'SQL Server Availability Group' resources do not match here
// and need their own query below.
inline constexpr const char* kQuerySqlServerResources = "select * from MSCluster_Resource where type = 'SQL Server'";
inline constexpr const char* kQueryVirtualMachineResources =
    "select * from MSCluster_Resource where type = 'Virtual Machine'";
inline constexpr const char* kQueryIpAddressResources = "select * from MSCluster_Resource where type = 'IP Address'";
inline constexpr const char* kQueryPhysicalDiskResources =
    "select * from MSCluster_Resource where type = 'Physical Disk'";

// Classes and association classes.
inline constexpr const char* kClassCluster = "MSCluster_Cluster";
inline constexpr const char* kClassNode = "MSCluster_Node";
// A node and a network are not linked directly: this association leads from the node to its
// interfaces, and the next one ties those interfaces to their networks.
inline constexpr const char* kClassNodeToNetworkInterface = "MSCluster_NodeToNetworkInterface";
inline constexpr const char* kClassNetworkToNetworkInterface = "MSCluster_NetworkToNetworkInterface";
inline constexpr const char* kClassNetwork = "MSCluster_Network";
inline constexpr const char* kClassNodeToActiveResource = "MSCluster_NodeToActiveResource";
// Nodes that may host a resource, as opposed to the association above, which gives what a node is
// hosting now.
inline constexpr const char* kClassResourceToPossibleOwner = "MSCluster_ResourceToPossibleOwner";
inline constexpr const char* kClassResourceToDependentResource = "MSCluster_ResourceToDependentResource";
inline constexpr const char* kClassNetworkInterface = "MSCluster_NetworkInterface";
inline constexpr const char* kClassLogicalElement = "MSCluster_LogicalElement";
inline constexpr const char* kClassResource = "MSCluster_Resource";
inline constexpr const char* kClassResourceGroup = "MSCluster_ResourceGroup";

// Methods of MSCluster_Resource and their parameters.
inline constexpr const char* kMethodTakeOffline = "TakeOffline";
inline constexpr const char* kMethodBringOnline = "BringOnline";
inline constexpr const char* kMethodMoveToNewGroup = "MoveToNewGroup";
inline constexpr const char* kMethodAddDependency = "AddDependency";
inline constexpr const char* kMethodRemoveDependency = "RemoveDependency";
inline constexpr const char* kMethodRemovePossibleOwner = "RemovePossibleOwner";
// Goes with TakeOffline and BringOnline, as a number of seconds to wait.
inline constexpr const char* kParameterTimeOut = "TimeOut";
inline constexpr const char* kParameterGroup = "Group";
inline constexpr const char* kParameterResource = "Resource";
inline constexpr const char* kParameterNodeName = "NodeName";

// Properties.
inline constexpr const char* kName = "Name";
inline constexpr const char* kAddress = "Address";
// Holds an embedded object, not a plain value; type-specific settings such as VirtualServerName,
// InstanceName and VmID are read from that object, not from the resource.
inline constexpr const char* kPrivateProperties = "PrivateProperties";
inline constexpr const char* kGroupComponent = "GroupComponent";
inline constexpr const char* kRole = "Role";
inline constexpr const char* kVirtualServerName = "VirtualServerName";
inline constexpr const char* kInstanceName = "InstanceName";
inline constexpr const char* kVmId = "VmID";
inline constexpr const char* kOwnerNode = "OwnerNode";
inline constexpr const char* kType = "Type";
inline constexpr const char* kDeviceId = "DeviceID";
inline constexpr const char* kSystemName = "SystemName";
// The number's meaning depends on the class: 2 is online for a resource but paused for a node, and
// an online group has 0.
inline constexpr const char* kState = "State";
inline constexpr const char* kOwnerGroup = "OwnerGroup";
// WMI system property that names an object's class, which tells results of different classes
// apart.
inline constexpr const char* kClassProperty = "__CLASS";

inline constexpr const char* kQueryAvailabilityGroupResources =
    "select * from MSCluster_Resource where type = 'SQL Server Availability Group'";
inline constexpr const char* kQueryExchangeDatabaseResources =
    "select * from MSCluster_Resource where type = 'Microsoft Exchange Database Instance'";
inline constexpr const char* kQueryResourceGroupsOfType2 =
    "select * from MSCluster_ResourceGroup where GroupType = '2'";
// The resource of a name: this text, the name as a WQL literal and a closing "'".
inline constexpr const char* kQueryResourceByNamePrefix = "SELECT * FROM MSCluster_Resource WHERE Name='";
// The group of the cluster's available disks when no group says it is (GroupType 2).
inline constexpr const char* kAvailableStorageGroup = "Available Storage";

} // namespace MsClusterWmiNames
