/*
 * Holds the process-wide change-tracking access in an atomic pointer, which one thread may install
 * while others read it.
 */
#include "hostagents/zurozira/cluster/cluster_change_tracking.h"

#include <atomic>

namespace {

std::atomic<ClusterChangeTracking*> installedTracking{nullptr};

} // namespace

ClusterChangeTracking* clusterChangeTracking() { return installedTracking.load(); }

void setClusterChangeTracking(ClusterChangeTracking* tracking) { installedTracking.store(tracking); }
