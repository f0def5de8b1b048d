#pragma once
// Folder mount points: a volume mounted in an empty folder. Here the mount is a mark on a real directory, the
// xattr "user.zurozira.mount_point" holding the GUID path of the volume ("\\?\Volume{...}\"). The mark stands for
// a reparse point of tag IO_REPARSE_TAG_MOUNT_POINT: getFileAttributesW and the listings report a reparse point
// with that tag, readReparseTarget answers the volume's name while volumes.xml knows the volume (and fails with
// ERROR_INVALID_REPARSE_DATA once it is gone), and getVolumeNameForVolumeMountPointW answers the mark's volume,
// gone or not, as Windows does for a stale mount point. The volume's files do not appear below the mark.
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t ERROR_INVALID_REPARSE_DATA = 4392;

// Marks an existing empty folder (not a link; with or without its trailing backslash) as the mount point of a
// volume that volumes.xml knows, named by its GUID path. ERROR_DIRECTORY for something that is not a folder,
// ERROR_DIR_NOT_EMPTY for a folder with entries or a mark, ERROR_INVALID_PARAMETER for an unknown volume. Fault
// point "SetFolderMountPoint".
bool setFolderMountPoint(const std::wstring& folder, const std::wstring& volumeName);

// Takes the mark away, leaving the folder (what DeleteVolumeMountPointW does to the folder);
// ERROR_NOT_A_REPARSE_POINT when it has none. Fault point "DeleteFolderMountPoint".
bool deleteFolderMountPoint(const std::wstring& folder);

// For the layer's own calls: the volume GUID path that the mark of a Linux folder names; false when it has none.
// A final link is followed: callers ask only about what they know to be a folder (or its /proc/self/fd path).
bool folderMountMark(const std::string& hostFolder, std::wstring& volumeName);

// For the layer's own calls: whether volumes.xml holds a volume of that GUID path (any case, trailing backslash
// optional).
bool isKnownVolumeName(const std::wstring& volumeName);

} // namespace platform
