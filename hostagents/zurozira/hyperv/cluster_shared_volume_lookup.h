#pragma once
// ClusterIsPathOnSharedVolume, taken from the cluster's resource utility library the first time it is asked for and
// kept for the rest of the process.
#include "hostagents/platform/cluster_shared_volumes.h"

// The function, or null when ResUtils.dll or the function in it cannot be found (logged on that first look-up only).
platform::ClusterIsPathOnSharedVolumeFn loadClusterIsPathOnSharedVolume();

// Forgets the look-up, so that a test can make it again.
void resetClusterIsPathOnSharedVolumeForTesting();
