#pragma once
// ClusterIsPathOnSharedVolume, taken from the cluster's resource utility library the first time it is asked for and
// kept for the rest of the process.
#include "hostagents/platform/cluster_shared_volumes.h"

#include <string>

// The function, or null when ResUtils.dll or the function in it cannot be found (logged on that first look-up only).
platform::ClusterIsPathOnSharedVolumeFn loadClusterIsPathOnSharedVolume();

// Whether the path (UTF-8) lies on a cluster shared volume; false also when the function is not available.
bool isPathOnClusterSharedVolume(const std::string& path);

// Forgets the look-up, so that a test can make it again.
void resetClusterIsPathOnSharedVolumeForTesting();
