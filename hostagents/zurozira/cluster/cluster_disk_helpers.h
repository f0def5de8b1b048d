#pragma once
// What the restore side, the disk manager and the SQL Server service do with the disks of a failover cluster:
// before a clustered live volume is unmounted its disks leave the cluster, and after the restore they are put back
// as they were; mapped disks join the cluster for a clustered instance. The process-wide object carries out the
// cluster disk operations (cluster_disks.h); a test may stand in for it.
#include "hostagents/zurozira/cluster/cluster_disks.h"

#include <map>
#include <string>

class ClusterDiskHelpers {
public:
    virtual ~ClusterDiskHelpers() = default;

    // Fills the details of the disk's resource; 0 (also for a disk without one) or -1.
    virtual int getDiskResourceDetails(const std::string& diskName, DiskResourceDetails& details);
    // Removes the disk's resource from the cluster, after removing the dependencies on it; 0 or -1.
    virtual int removeDiskFromCluster(const std::string& diskName);
    // Puts each disk back with the resources that depended on it and its possible owners; 0 (also for no disk), or
    // a failure with its reasons appended to errorText.
    virtual int addDisksToCluster(std::map<std::string, DiskResourceDetails> disks, std::string& errorText);
    // Adds an available disk to the cluster for the named SQL Server resource (none: empty name). The disk's new
    // resource name; empty on failure, with the reasons appended to errorText.
    virtual std::string addDiskToCluster(const std::string& diskName, const std::string& sqlResourceName,
                                         std::string& errorText);
    // Makes the resource depend on the other (moving the other into its group first); 0 when it now does.
    virtual int addResourceDependency(const std::string& resourceName, const std::string& dependencyName);
};

// The process-wide helpers; a test may install its own (null puts the default back; not owned).
ClusterDiskHelpers* clusterDiskHelpers();
void setClusterDiskHelpers(ClusterDiskHelpers* helpers);
