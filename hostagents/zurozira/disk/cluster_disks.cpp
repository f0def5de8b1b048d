// What the disk manager asks of the failover cluster: which disks are its disk resources and which drive letters
// its disk partitions hold (they may be online on another node).
#include "hostagents/zurozira/cluster/cluster_disks.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

void OsdepVdsManager::enumerateClusterDiskPartitions(std::vector<std::string>& paths)
{
    ::enumerateClusterDiskPartitions(paths);
}

bool OsdepVdsManager::isClusterDisk(const std::string& diskName) { return ::isClusterDisk(diskName); }
