#pragma once
// The loop tier of the simulated disks: when it is switched on (the file "loop-tier" under the platform root) and
// the process runs as root, a volume on a disk image is mounted for real where the agent mounts it. Its partition
// is attached as a loop device (losetup -o <offset> --sizelimit <length>), NTFS is mounted through ntfs-3g's FUSE
// driver with "acl,user_xattr" (so owner, mode, POSIX ACLs and xattrs are kept) and ext4 by the kernel; further
// mount points of an attached volume are bind mounts of the first. Other file systems (FAT: this kernel has no
// vfat) are not mounted, and the image tier's record stands alone. The tools run as child processes; a failing tool
// fails the call with ERROR_NOT_READY and leaves nothing attached.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Whether mount points are mounted for real: root, and "loop-tier" under the platform root.
bool loopTierEnabled();

// The file system the partition's first bytes carry, as the loop tier mounts it: "ntfs-3g", "ext4", or empty for
// one it does not mount.
std::string loopMountType(uint32_t disk, uint64_t offset);

// Mounts the partition (disk n's image from offset, length bytes) on the Linux folder: attaches it when
// `loopDevice` is empty (which then names the new device), else binds the folder to `boundFrom`, a folder where it
// is mounted already. True with nothing done for a file system the tier does not mount.
bool loopMount(uint32_t disk, uint64_t offset, uint64_t length, const std::string& hostFolder, std::string& loopDevice,
               const std::string& boundFrom);

// Unmounts the folder when something is mounted on it; true when nothing is left mounted there.
bool loopUnmount(const std::string& hostFolder);

// Whether a file system is mounted on the Linux folder (by /proc/self/mountinfo).
bool isHostMountPoint(const std::string& hostFolder);

// The folders where the loop device is mounted, from /proc/self/mountinfo (ntfs-3g's mounts name the device too).
std::vector<std::string> hostMountsOf(const std::string& loopDevice);

// Detaches the loop device (losetup -d); true when it is gone.
bool loopDetach(const std::string& loopDevice);

} // namespace platform
