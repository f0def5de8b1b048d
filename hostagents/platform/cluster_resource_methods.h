#pragma once
// The methods of the failover cluster's resources (MSCluster_Resource in root\mscluster): TakeOffline,
// BringOnline, MoveToNewGroup, AddDependency, RemoveDependency, RemovePossibleOwner and DeleteResource change the
// resource's file under cluster/resources/ as the cluster service would change the resource, and
// MSCluster_AvailableDisk's AddToCluster writes a new Physical Disk resource (offline, in the GroupType 2 group);
// a request the cluster would refuse fails with the cluster's error and changes nothing. A resource's file may script a method's outcome and a change
// that shows only after some re-reads (GetObject of the resource); cluster_wmi.h gives the format.
namespace platform {

// Registers the method handlers and the re-read handler (again on each call, so a test's replacement goes).
void registerClusterResourceMethods();

} // namespace platform
