#pragma once
// The failover cluster's WMI provider (root\mscluster), computed from the cluster service's state under the
// platform root's cluster/ folder, one key=value file per object ("#" starts a comment line):
// - cluster.conf: name= (the cluster; without it MSCluster_Cluster has no instance);
// - nodes/*.conf: name= (default: the file's stem), interface=<address> <network name> (one line per interface);
// - networks/*.conf: name=, role= (0 none, 1 cluster only, 2 clients only, 3 both);
// - groups/*.conf: name=, type= (GroupType), owner= (OwnerNode);
// - resources/*.conf: name=, type=, state= (default 2, online), owner= (OwnerNode, the node it runs on; a name
//   that is no node gives it no active node), group= (OwnerGroup), core=true|false (CoreResource),
//   possibleowner= (one line per node; none: every node), dependson= (one line per resource it depends on),
//   private.<Property>= (a text of PrivateProperties),
//   outcome.<Method>=<result>[ <effect>] (how a call of the method ends, cluster_resource_methods.h: the result
//   ExecMethod returns, 0x80041001 or decimal, and its effect: "done" made at once, the default for a result that
//   is not negative; "none" nothing changes, the default for a negative one; for TakeOffline, BringOnline and
//   MoveToNewGroup also "after <n>" shown at the n-th re-read, GetObject of the resource, after the call, and
//   "never"; meanwhile State reads 130 after TakeOffline, 129 after BringOnline, the group stays the old one),
//   pending.state=, pending.group=, pending.after=<n>|never (a change on its way, written by those calls or by a
//   test: a resource at state=1 with pending.state=2 and pending.after=3 reads online from its third re-read on),
//   appears=<unix ms> (a resource that AddToCluster made with a delayed effect: there from then on, by the platform
//   clock);
// - disks/*.conf: the cluster's shared disks: disk=<n> (a simulated disk, sim_store.h), connected=<node> (one line
//   per node that sees it: ConnectedNodes), resource= (the resource that holds it when no resource's private
//   DiskIdType with DiskSignature or DiskIdGuid names its identity), outcome.AddToCluster=<result>[ done|none|after
//   <seconds>]. A disk's identity (ID) is its MBR signature as an unsigned decimal number or its GPT id in braces,
//   in lower case, read from the disk's own bytes; a RAW disk has none.
// Objects come in the order of their files' names. The classes: MSCluster_Cluster, MSCluster_LogicalElement (the
// superclass of MSCluster_Node, MSCluster_ResourceGroup and MSCluster_Resource), MSCluster_Node,
// MSCluster_Network, MSCluster_NetworkInterface (DeviceID "<node> - <network>", SystemName the node),
// MSCluster_Resource (PrivateProperties an embedded MSCluster_Property; null without private. lines; the methods
// TakeOffline, BringOnline, MoveToNewGroup, AddDependency, RemoveDependency, RemovePossibleOwner, DeleteResource),
// MSCluster_ResourceGroup, MSCluster_Disk (a shared disk a Physical Disk resource holds), MSCluster_AvailableDisk
// (one none holds, with ConnectedNodes and the method AddToCluster), MSCluster_DiskPartition (a volume of a held
// disk: Path its first mount point without the trailing backslash, else its GUID path; MountPoints all of them) and
// the associations MSCluster_ResourceToDisk, MSCluster_DiskToDiskPartition, MSCluster_ResourceToDiskPartition,
// MSCluster_NodeToNetworkInterface, MSCluster_NetworkToNetworkInterface (GroupComponent the network),
// MSCluster_NodeToActiveResource, MSCluster_NodeToActiveGroup, MSCluster_ResourceToPossibleOwner,
// MSCluster_ResourceToDependentResource (Antecedent the resource depended on) and MSCluster_ResourceGroupToResource,
// and the event class MSCluster_EventResourceStateChange (EventObjectName, EventObjectPath, EventNode,
// EventNewState, TIME_CREATED), of which cluster_resource_methods.h posts one for each state change it makes.
// The namespace exists when the root has a cluster/ folder. A file the reader does not understand, or one that
// names an object that is not there, makes the namespace unreadable with the file and the reason. A class file of
// the same name in the namespace's folder takes the place of a computed class.
#include "hostagents/platform/sim_store_wmi.h"

#include <memory>
#include <string>

namespace platform {

inline constexpr const wchar_t* kClusterNamespace = L"root\\mscluster";

// Whether the namespace is root\mscluster in a root with a cluster/ folder.
bool hasClusterWmiClasses(const std::wstring& nameSpace);
// The cluster's classes (none for another namespace); the same pointer while the files stay the same.
std::shared_ptr<const ComputedWmiClasses> clusterWmiClasses(const std::wstring& nameSpace);

} // namespace platform
