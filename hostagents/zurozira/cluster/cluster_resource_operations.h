#pragma once
// Changes to single resources of the failover cluster through its WMI provider (root\mscluster): look a resource
// up, take it offline or bring it online, move it to another group, add or remove a dependency, restrict its
// possible owners. The provider's methods are not trusted to report their outcome: after its generic failure
// (0x80041001) an operation looks for the effect itself, up to 21 checks 3 s apart, so a call may block for
// minutes. Integer results are 0 or -1; nothing is undone on failure. Requestors are connected to root\mscluster;
// the calling thread has COM initialised.
#include <memory>
#include <string>
#include <vector>

class WmiInstance;
class WmiRequestor;

// The resource of that name (quoted as a WQL literal), or empty; connects a requestor of its own.
std::shared_ptr<WmiInstance> getClusterResourceByName(const std::string& name);
// The first resource associated with the object (a cluster disk's resource), within 6 attempts 3 s apart.
std::shared_ptr<WmiInstance> getClusterResource(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& object);
// The object read again by its path (6 attempts 3 s apart); empty when it is gone.
std::shared_ptr<WmiInstance> refreshClusterResource(WmiRequestor& requestor,
                                                    const std::shared_ptr<WmiInstance>& object);
// The name of the group of GroupType 2, or "Available Storage" when there is none.
std::string getAvailableStorageGroupName(WmiRequestor& requestor);

// Success also when the resource already is in the state asked for.
int offlineClusterResource(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource);
int onlineClusterResource(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource);
// Moves the resource into the group (offline first) and, with bringOnline, brings it online there; a resource
// already in the group (letter case aside) is left as it is.
int changeResourceGroup(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource,
                        const std::string& groupName, bool bringOnline);
// Makes the resource depend on the dependency, first moving the dependency into the resource's group (brought
// online there). Holds the disk manager's bus-rescan lock in shared mode from the moment the group is known.
int addResourceDependency(std::shared_ptr<WmiInstance> resource, std::shared_ptr<WmiInstance> dependency);
int removeResourceDependency(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource,
                             const std::shared_ptr<WmiInstance>& dependency);
// Removes the dependency of every resource that depends on this one; stops at the first failure.
int removeResourceDependencies(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource);
// Every cluster node not in the list (names compared without case) stops being a possible owner; none is added.
int setPossibleOwners(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource,
                      const std::vector<std::string>& nodesToKeep);
