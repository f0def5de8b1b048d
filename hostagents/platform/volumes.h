#pragma once
// Volumes as the agent queries them (GetVolumeNameForVolumeMountPointW, GetVolumeInformationW,
// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS), over volumes.xml under the platform root and the disk images of disks/.
// A volume's element says where it is mounted and, for a volume on a disk, which partition holds it:
//   <volume guid="{...}" letter="D" folder="..." mountpoint="C:\mnt\data" disk="1" offset="1048576"
//           fs="NTFS" serial="305419896" label="Data"/>
// disk is the disk's number (disks/<n>.img, \\.\PhysicalDrive<n>), offset the partition's starting offset in
// bytes; fs, serial (decimal) and label are what the file system reports. A volume spanning disks (a dynamic
// volume) names the partitions it goes on to in extents="<disk>:<offset> ...", in the order of its extents; they
// count for its extents alone (the bytes of such a volume are its first partition's).
#include <cstdint>
#include <string>
#include <vector>

#include "hostagents/platform/handle.h"

namespace platform {

constexpr uint32_t ERROR_UNRECOGNIZED_VOLUME = 1005;
constexpr uint32_t ERROR_NOT_A_REPARSE_POINT = 4390;

// The volume's GUID path («\\?\Volume{...}\») for a mount point given with its trailing backslash: a drive root,
// a folder named by a mountpoint attribute, or a volume GUID path. ERROR_NOT_A_REPARSE_POINT for a folder that is
// not a mount point and for a device under \\?\GLOBALROOT\Device\ that is no volume of volumes.xml (a shadow
// copy, for one), ERROR_FILE_NOT_FOUND for a path that does not exist. Fault point
// "GetVolumeNameForVolumeMountPointW".
bool getVolumeNameForVolumeMountPointW(const std::wstring& mountPoint, std::wstring& volumeName);

// Label, serial number and file-system name of a volume named by its GUID path or drive root;
// ERROR_UNRECOGNIZED_VOLUME when the volume has no file system on record. Fault point "GetVolumeInformationW".
bool getVolumeInformationW(const std::wstring& rootPath, std::wstring& label, uint32_t& serial,
                           std::wstring& fileSystem);

constexpr uint32_t ERROR_LABEL_TOO_LONG = 154;
constexpr uint32_t ERROR_DIR_NOT_ROOT = 144;

// SetVolumeLabelW: the label of the volume whose root (drive root, mount point or GUID path, trailing backslash
// optional) is given, kept in its volumes.xml element. ERROR_DIR_NOT_ROOT for a folder that is no volume's root,
// ERROR_PATH_NOT_FOUND for a path that does not exist, ERROR_UNRECOGNIZED_VOLUME for a volume without a file
// system, ERROR_LABEL_TOO_LONG past 32 characters. Fault point "SetVolumeLabelW".
bool setVolumeLabelW(const std::wstring& rootPath, const std::wstring& label);

struct DiskExtent {
    uint32_t diskNumber = 0;
    uint64_t startingOffset = 0;
    uint64_t length = 0;
};

// The extents of an open volume (opened through its GUID path), its own partition's first: ERROR_INVALID_FUNCTION
// for a handle that is not a volume on a disk, ERROR_NOT_FOUND when a disk's table has no partition at the offset
// named. Fault point "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS".
bool getVolumeDiskExtents(HANDLE volume, std::vector<DiskExtent>& extents);

// FindFirstVolumeW and FindNextVolumeW as one list: the GUID path («\\?\Volume{...}\») of every volume of the host,
// the data partitions of the present disks first, then the other volumes of volumes.xml (network drives are no
// volumes). Fault point "FindFirstVolumeW".
bool listVolumeGuidPaths(std::vector<std::wstring>& names);

} // namespace platform
