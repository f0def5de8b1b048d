#pragma once
// ClusterIsPathOnSharedVolume of the cluster resource utility library: a path is on a cluster-shared volume when the
// volumes.xml element of its volume (by volume GUID path or drive letter) says csv="true".
#include <string>

namespace platform {

bool clusterIsPathOnSharedVolume(const std::wstring& path);

// Its type as GetProcAddress hands it out of ResUtils.dll (module_table.h).
using ClusterIsPathOnSharedVolumeFn = bool (*)(const std::wstring& path);

} // namespace platform
