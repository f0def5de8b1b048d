#pragma once
// What the restore side does with the disks of a failover cluster: before a clustered live volume is unmounted its
// disks leave the cluster, and after the restore they are put back as they were. The cluster is reached through
// one process-wide object, so a test can stand in for it.
#include <map>
#include <string>
#include <vector>

// One disk resource as the cluster knows it, kept while the disk is out of the cluster so it can be re-created.
struct DiskResourceDetails {
    std::string resourceName;
    std::string ownerGroup;
    // "signature" (an MBR disk's signature) or "guid" (a GPT disk's identifier), and that value.
    std::string diskIdType;
    std::string diskId;
    std::vector<std::string> possibleOwners;
    // The resources that depended on the disk.
    std::vector<std::string> dependents;
};

class ClusterDiskHelpers {
public:
    virtual ~ClusterDiskHelpers() = default;

    // Fills the details of the disk's resource; 0 or an error code.
    virtual int getDiskResourceDetails(const std::string& diskName, DiskResourceDetails& details) = 0;
    // Removes the disk's resource from the cluster, after removing the dependencies on it; 0 or an error code.
    virtual int removeDiskFromCluster(const std::string& diskName) = 0;
    // Adds each disk back as an available disk with its possible owners and, for a non-empty resource name, makes
    // that resource depend on it. 0 (also for no disk), -1 when the cluster cannot be reached, or an error code.
    virtual int addDisksToCluster(std::map<std::string, DiskResourceDetails> disks,
                                  const std::string& resourceName) = 0;
    // Adds an available disk to the cluster and moves it into the group of the resource. The disk's new resource
    // name; empty on failure, with the cluster's own words in message when it gave any.
    virtual std::string addDiskToCluster(const std::string& diskName, const std::string& groupResourceName,
                                         std::string& message) = 0;
    // Makes the resource depend on the other; 0 when it now does, else an error code.
    virtual int addResourceDependency(const std::string& resourceName, const std::string& dependencyName) = 0;
};

// The process-wide helpers; a test may install its own (null puts the default back; not owned).
ClusterDiskHelpers* clusterDiskHelpers();
void setClusterDiskHelpers(ClusterDiskHelpers* helpers);
