/*
 * Enumerates the host's volumes by GUID path and keeps those whose first mount path is on a fixed
 * drive. findFixedVolumes does the filtering and pairs both paths; listFixedVolumes runs it with
 * an empty message prefix and passes on the mount paths alone. One volume whose paths cannot be
 * read fails the whole enumeration.
 */
#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"

#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>

namespace {

constexpr uint32_t kVolumePathNamesChars = 65536;

// The mount paths of a multi-string, in order.
std::vector<std::wstring> splitMultiString(const std::vector<wchar_t>& buffer)
{
    std::vector<std::wstring> paths;
    // An empty string ends the list: "C:\", "D:\mnt\", "" gives two paths, and a buffer of zeros
    // gives none.
    for (auto at = buffer.begin(); at != buffer.end() && *at != L'\0';) {
        auto end = std::find(at, buffer.end(), L'\0');
        paths.emplace_back(at, end);
        at = end == buffer.end() ? end : end + 1;
    }
    return paths;
}

// Where the agent mounts the images it works on: below the Windows folder's "tal" folder, a whole element (a
// folder "tal2" beside it is no mount of the agent's).
std::string agentMountPrefix()
{
    std::wstring windows = platform::getWindowsDirectoryW();
    std::replace(windows.begin(), windows.end(), L'/', L'\\');
    if (!windows.empty() && windows.back() != L'\\')
        windows += L'\\';
    return wideToUtf8(windows + L"tal\\");
}

} // namespace

bool findFixedVolumes(const char* messagePrefix, std::vector<FixedVolume>& volumes)
{
    const std::string excluded = agentMountPrefix();
    std::vector<std::wstring> volumeNames;
    if (!platform::listVolumeGuidPaths(volumeNames)) {
        LOG_WARN("%sFindFirstVolume failed: %s\n", messagePrefix, SystemError());
        return false;
    }
    // Collected apart and moved out at the end, so a failure midway leaves the caller's list as it
    // was.
    std::vector<FixedVolume> found;
    std::vector<wchar_t> buffer(kVolumePathNamesChars);
    for (const std::wstring& volumeName : volumeNames) {
        uint32_t length = 0;
        std::fill(buffer.begin(), buffer.end(), L'\0');
        if (!platform::getVolumePathNamesForVolumeNameW(volumeName, buffer.data(), kVolumePathNamesChars, &length)) {
            SystemError error;
            LOG_WARN("%sGetVolumePathNamesForVolumeName(%W) failed %u: %s\n", messagePrefix, volumeName, length, error);
            return false;
        }
        const std::vector<std::wstring> mountPaths = splitMultiString(buffer);
        // One mount path below the agent's folder drops the volume, even when its first path lies
        // elsewhere.
        if (std::any_of(mountPaths.begin(), mountPaths.end(), [&](const std::wstring& path) {
                std::string text = wideToUtf8(path);
                // The prefix ends in a backslash, so a path naming the folder itself needs one to
                // match.
                if (text.empty() || text.back() != '\\')
                    text += '\\';
                return startsWithNoCase(text, excluded);
            }))
            continue;
        // Volumes mounted nowhere are skipped before front() is read. The drive type is asked
        // while the path still has its trailing backslash, which GetDriveType requires.
        if (mountPaths.empty() || platform::getDriveTypeW(mountPaths.front()) != platform::DRIVE_FIXED)
            continue;
        std::wstring path = mountPaths.front();
        std::replace(path.begin(), path.end(), L'/', L'\\');
        while (!path.empty() && path.back() == L'\\')
            path.pop_back();
        found.push_back({volumeName, path});
    }
    volumes = std::move(found);
    return true;
}

std::vector<std::wstring> listFixedVolumes()
{
    std::vector<FixedVolume> found;
    std::vector<std::wstring> volumes;
    // An empty result can mean a failed enumeration or no fixed volume; callers that must tell
    // them apart need findFixedVolumes.
    if (findFixedVolumes("", found))
        for (const FixedVolume& volume : found)
            volumes.push_back(volume.mountPath);
    return volumes;
}
