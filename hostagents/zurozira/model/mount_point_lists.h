#pragma once
// Lists of (mount point, volume) pairs that the volume groups hand out for a mount or an unmount.
#include <memory>
#include <string>
#include <utility>
#include <vector>

class LiveVolume;
class MountableVolume;

using LiveMountPointList = std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>>;
using StagingMountPointList = std::vector<std::pair<std::string, std::shared_ptr<MountableVolume>>>;
