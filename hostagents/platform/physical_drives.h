#pragma once
// \\.\PhysicalDriveN: disk n is the image disks/<n>.img, unless the physical-drive table names another backing for
// it. The table is disks/physical-drives.txt under the root, one line "<n>=<Linux path>" per disk (written
// atomically; "#" starts a comment line): an image file anywhere, or a block device such as a loop device. A block
// device is taken only by a process running as root; for others its line is left out, so the drive does not exist.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

// The table's lines that apply to this process, by disk number.
std::map<uint32_t, std::string> readPhysicalDriveTable();
// The Linux path of disk n: its table line, else disks/<n>.img.
std::string physicalDriveBacking(uint32_t number);
// Adds or replaces disk n's line. False with the last error set: a relative path, a block device while not root
// (ERROR_ACCESS_DENIED), or a table that cannot be written.
bool setPhysicalDrive(uint32_t number, const std::string& linuxPath);
// Takes disk n's line out (no line is no failure).
bool removePhysicalDrive(uint32_t number);
// The lowest disk number that has neither a table line nor an image in disks/, from `first` on.
uint32_t freePhysicalDriveNumber(uint32_t first);

// Disks that stand for attached virtual disks: disks/attached/<n>.img, a sparse image of the disk's size named by
// the table, beside disks/attached/<n>.conf ("source=<Windows path of the virtual disk>", "readonly=0|1"). Who
// attaches fills the image and, for a writable disk, carries it back before removing it.
struct AttachedDiskImage {
    uint32_t number = 0;
    std::wstring source;
    bool readOnly = true;
};
// Makes the image of a new disk (the lowest free number from 1) and its table line; false with the last error set.
bool createAttachedDiskImage(const std::wstring& source, uint64_t size, bool readOnly, uint32_t& number);
// The attached images, by number.
std::vector<AttachedDiskImage> listAttachedDiskImages();
// Takes the table line, the image and its record away.
bool removeAttachedDiskImage(uint32_t number);
// Makes an attached disk read-only, once whoever attached it has filled it; false with the last error set.
bool setAttachedDiskReadOnly(uint32_t number);
// Whether the Linux path is the image of a read-only attached disk: true with ERROR_WRITE_PROTECT (and EROFS) set,
// for the callers that refuse writing to it, as a disk attached read-only refuses writes.
bool refusedAsReadOnlyDisk(const std::string& linuxPath);

} // namespace platform
