// Whether a path belongs to the agent's own mount folder.
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/volume_path_names.h"

#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/volumes.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

namespace {

// The folder itself or anything below it: "C:\Windows\talx" is not under "C:\Windows\tal".
bool liesUnder(const std::string& path, const std::string& root)
{
    // An empty root is a prefix of every text, so it is refused first; root.back() below also
    // needs a root that is not empty.
    if (root.empty() || !startsWithNoCase(path, root))
        return false;
    // The size test comes first so that path[root.size()] is read only for a longer path. With the
    // 14-character root "C:\Windows\tal", "C:\Windows\talx" has 'x' at index 14 and fails.
    return path.size() == root.size() || path[root.size()] == '\\' || path[root.size()] == '/' ||
           root.back() == '\\';
}

} // namespace

bool OsdepVdsManager::isUnderMountRoot(const std::string& path) const
{
    const std::string root =
        mountRoot_.empty() ? wideToUtf8(platform::getWindowsDirectoryW() + L"\\tal") : mountRoot_;
    if (liesUnder(path, root))
        return true;
    std::string mountPoint = path;
    if (mountPoint.empty())
        return false;
    // The Win32 lookup takes a mount point only with its trailing backslash; a failed lookup
    // counts as outside.
    if (mountPoint.back() != '\\')
        mountPoint += '\\';
    std::wstring volume;
    if (!platform::getVolumeNameForVolumeMountPointW(toWString(mountPoint), volume))
        return false;
    std::vector<std::string> mountPoints;
    if (readVolumePathNames(wideToUtf8(volume), mountPoints) != 0)
        return false;
    for (const std::string& other : mountPoints)
        if (liesUnder(other, root))
            return true;
    return false;
}
