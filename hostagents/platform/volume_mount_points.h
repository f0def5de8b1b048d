#pragma once
// SetVolumeMountPointW and DeleteVolumeMountPointW over volumes.xml. A drive root ("E:\") becomes the volume's
// letter attribute (off the loop tier the volume's element also keeps, as its folder attribute, the folder its GUID
// path led to, so the letter, the GUID path and the device all lead there, and still do once the letter is gone); a
// folder gets the mount-point mark of folder_mount_points.h and is listed in the volume's
// mountpoints attribute (folders joined by "|", a character no Windows path holds), so that
// GetVolumePathNamesForVolumeNameW and GetVolumeNameForVolumeMountPointW know it. On the loop tier (loop_tier.h)
// a volume on a disk image is also mounted for real on the folder, or on drives/<L> for a letter, and unmounted
// again (its loop device detached once nothing of it is mounted).
#include <string>
#include <vector>

namespace platform {

// Mounts the volume («\\?\Volume{...}\») at the mount point (a drive root or an empty folder; both with their
// trailing backslash). ERROR_INVALID_NAME without the backslashes, ERROR_INVALID_PARAMETER for a volume that
// volumes.xml does not know, ERROR_DIR_NOT_EMPTY for a letter in use or a volume that has a letter already, the
// folder mark's errors for a folder, ERROR_NOT_READY when the loop tier cannot mount it. Fault point
// "SetVolumeMountPointW".
bool setVolumeMountPointW(const std::wstring& mountPoint, const std::wstring& volumeName);

// Takes the mount point (trailing backslash, or slash) away, leaving its folder. ERROR_INVALID_NAME without the
// trailing separator, ERROR_FILE_NOT_FOUND for a letter no volume has or a folder that is gone or cannot be named on
// the host, ERROR_NOT_A_REPARSE_POINT for an existing folder that is no mount point, ERROR_BUSY when the loop tier
// cannot unmount it. Fault point "DeleteVolumeMountPointW".
bool deleteVolumeMountPointW(const std::wstring& mountPoint);

// The folders of a mountpoints attribute, in order.
std::vector<std::wstring> splitMountPointList(const std::wstring& text);

} // namespace platform
