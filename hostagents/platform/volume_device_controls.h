#pragma once
// A volume device opened by createFileW (\\?\Volume{...} or \\.\C: with nothing after it) and the controls that take
// its file system away and give it back: IOCTL_VOLUME_ONLINE / IOCTL_VOLUME_OFFLINE, FSCTL_DISMOUNT_VOLUME,
// FSCTL_LOCK_VOLUME and FSCTL_UNLOCK_VOLUME.
// - Sharing: an open of the device with data access holds a shared flock on the volume's lock file
//   (volume-locks/{...}.lock under the root), one that shares neither reading nor writing an exclusive one, so an exclusive open fails with ERROR_SHARING_VIOLATION while
//   another handle (of any process) holds the volume, and the other way round. Opens without data access (asking
//   where a volume lies) hold nothing, as Windows checks sharing for data access alone.
// - Lock: FSCTL_LOCK_VOLUME turns the handle's hold exclusive; it fails with ERROR_ACCESS_DENIED while another
//   handle holds the device. Files open inside the volume's folder are not counted. A volume on a block device
//   (a loop device that the physical-drive table names) also claims its partition's device with O_EXCL for as long
//   as it is locked, which the kernel refuses while the partition is mounted: ERROR_ACCESS_DENIED.
// - Offline: the `offline` attribute of the volume's volumes.xml element; it outlives the handle. Reads through the
//   device of an offline volume fail with ERROR_NOT_READY.
// - Reads: a volume on a simstore disk reads its partition's bytes from the image, from the handle's position;
//   a shadow copy's device (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>) reads the partition's bytes as
//   they were at the snapshot's commit (vss_snapshot_store.h); another volume, and a snapshot of a volume that lies
//   on no disk, has no bytes here (ERROR_INVALID_FUNCTION).
// - Dismount: on a volume whose folder is a real mount (the loop tier), the file system is unmounted (lazily, as
//   handles into it may still be open); on the image tier it is remounted on the next access, as Windows does, so
//   nothing stays to be done.
// Each control is a fault point of its name; a handle that is no volume device fails with ERROR_INVALID_FUNCTION.
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t ERROR_NOT_LOCKED = 158;

bool volumeOnline(HANDLE volume);
bool volumeOffline(HANDLE volume);
bool dismountVolume(HANDLE volume);
bool lockVolume(HANDLE volume);
bool unlockVolume(HANDLE volume);

// Whether the volume (its GUID path, trailing backslash optional) is offline; and setting it, as a tool that
// brings volumes online (diskpart's "online volume") does. False with the last error set when the volume has no
// element or the file cannot be written.
bool isVolumeOffline(const std::wstring& guidPath);
bool setVolumeOffline(const std::wstring& guidPath, bool offline);

// --- for file_io.cpp ---
// Called by createFileW after it opened a volume device on descriptor fd: takes the sharing hold and records the
// handle. False with the last error set (the caller closes fd).
bool attachVolumeDevice(int fd, const std::wstring& path, uint32_t access, uint32_t shareMode);
// Called by createFileW before it opens a volume device: a known volume without letter or mount folder whose
// folder (drives/Volume{...}) does not exist yet (a partition never mounted) gets it; it stands for the device.
void prepareVolumeDevice(const std::wstring& path, const std::string& hostFolder);
// Called by closeHandle before it closes a descriptor: a volume device lets its holds go.
void releaseVolumeDevice(int fd);
// Whether fd is an open volume device; and ReadFile / SetFilePointerEx on it.
bool isVolumeDevice(int fd);
bool readVolumeDevice(int fd, void* buffer, uint32_t size, uint32_t* bytesRead);
bool seekVolumeDevice(int fd, int64_t distance, int64_t* newPosition, uint32_t moveMethod);
// Bytes of an open shadow copy's device at an offset, wherever its position stands (the boot sector for
// FSCTL_GET_NTFS_VOLUME_DATA). ERROR_INVALID_FUNCTION for another handle; short reads fail (ERROR_HANDLE_EOF).
bool readShadowCopyDeviceAt(HANDLE handle, uint64_t offset, void* buffer, size_t length);

} // namespace platform
