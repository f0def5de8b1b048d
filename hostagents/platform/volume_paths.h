#pragma once
// Where paths lie among the volumes of volumes.xml: GetVolumePathNameW, GetLogicalDriveStringsW, GetDriveTypeW, the
// mount points on a volume (FindFirstVolumeMountPointW and its kin), the kernel's device names of volumes
// (\Device\HarddiskVolumeN) and GetFinalPathNameByHandleW. Two optional attributes of a <volume> element serve them:
//   device="N"  the N of \Device\HarddiskVolumeN (default: the element's place among the volumes, from 1)
//   type="..."  fixed (default), removable, remote, cdrom or ramdisk
// A volume mounted in a folder (mountpoint="C:\mnt\data") gives that folder as its folder= attribute too, so that
// the files below the mount point are the volume's.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t DRIVE_UNKNOWN = 0;
constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
constexpr uint32_t DRIVE_REMOVABLE = 2;
constexpr uint32_t DRIVE_FIXED = 3;
constexpr uint32_t DRIVE_REMOTE = 4;
constexpr uint32_t DRIVE_CDROM = 5;
constexpr uint32_t DRIVE_RAMDISK = 6;

constexpr uint32_t VOLUME_NAME_DOS = 0x0;
constexpr uint32_t VOLUME_NAME_GUID = 0x1;
constexpr uint32_t VOLUME_NAME_NT = 0x2;

// GetVolumePathNameW is in file_system.h.

// "C:\<NUL>D:\<NUL><NUL>" for the drive letters in use (those of volumes.xml and the drives/ folders), in
// alphabetical order. Returns the length without the final NUL when it fits in `bufferLength` characters, else the
// length needed with it (the buffer untouched); 0 with the last error on failure. Fault point
// "GetLogicalDriveStringsW".
uint32_t getLogicalDriveStringsW(uint32_t bufferLength, wchar_t* buffer);

// The type of the drive whose root (a drive root, a mount point or a volume GUID path, with its trailing backslash)
// is given: the volume's type, DRIVE_FIXED for a drive folder without a volume, DRIVE_REMOTE for a share root
// (\\server\share\ whose folder exists under unc/) and for a connected network drive, DRIVE_NO_ROOT_DIR otherwise.
uint32_t getDriveTypeW(const std::wstring& rootPathName);

// GetLogicalDrives: bit 0 for A: to bit 25 for Z: of the drive letters in use (those of getLogicalDriveStringsW and
// the connected network drives); 0 with the last error on failure. Fault point "GetLogicalDrives".
uint32_t getLogicalDrives();

// GetVolumePathNamesForVolumeNameW: the volume's mount points, its drive root first, then its folder mount points,
// each with its trailing backslash, as a multi-string ("E:\<NUL>C:\mnt\data\<NUL><NUL>") in a buffer of
// `bufferLength` characters; *returnLength becomes the characters stored, or, with ERROR_MORE_DATA, the characters
// needed. ERROR_INVALID_NAME for a name without its trailing backslash, ERROR_FILE_NOT_FOUND for an unknown volume.
// Fault point "GetVolumePathNamesForVolumeNameW".
bool getVolumePathNamesForVolumeNameW(const std::wstring& volumeName, wchar_t* buffer, uint32_t bufferLength,
                                      uint32_t* returnLength);

// The folders on a volume (named by its GUID path) where other volumes are mounted, relative to the volume and each
// with a trailing backslash (mnt\data\). False with ERROR_NO_MORE_FILES when it has none, ERROR_FILE_NOT_FOUND for an
// unknown volume. Fault point "FindFirstVolumeMountPointW".
bool findVolumeMountPoints(const std::wstring& volumeName, std::vector<std::wstring>& mountPoints);

// The kernel's name of what a Linux path lies on: \Device\HarddiskVolumeN for a volume's folder and
// \Device\HarddiskVolumeN\dir\file below it (the deepest volume wins); the Linux text itself for anything that
// lies on no volume (other files, "socket:[...]", "pipe:[...]").
std::wstring ntNameForHostPath(const std::string& linuxPath);

// GetFinalPathNameByHandleW for VOLUME_NAME_GUID (\\?\Volume{...}\dir\file) and VOLUME_NAME_NT
// (\Device\HarddiskVolumeN\dir\file). Returns the length stored without its NUL, or the size needed with it when
// `bufferLength` is too small (the buffer untouched), or 0 with the last error: ERROR_PATH_NOT_FOUND for a file on
// no volume, ERROR_INVALID_PARAMETER for other flags, ERROR_INVALID_HANDLE. Fault point "GetFinalPathNameByHandleW".
uint32_t getFinalPathNameByHandleW(HANDLE file, wchar_t* buffer, uint32_t bufferLength, uint32_t flags);

} // namespace platform
