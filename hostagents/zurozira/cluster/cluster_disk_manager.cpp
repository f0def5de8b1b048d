/*
 * Keeps the process-wide disk manager pointer in an atomic, so one thread can install it while
 * others read.
 */
#include "hostagents/zurozira/cluster/cluster_disk_manager.h"

#include <atomic>

namespace {

std::atomic<ClusterDiskManager*> installedClusterDiskManager{nullptr};

} // namespace

ClusterDiskManager* clusterDiskManager() { return installedClusterDiskManager.load(); }

void setClusterDiskManager(ClusterDiskManager* manager) { installedClusterDiskManager.store(manager); }
