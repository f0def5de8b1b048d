#pragma once
// Formatting a volume of the simulated disks for real: the file system is written into the volume's partition range
// of its disk image, NTFS with mkntfs (made in a sparse file of the partition's size, whose written ranges are then
// copied into the image) and FAT or FAT32 with mkfs.fat at the partition's offset in the image itself. Every format
// the stand-in receives is noted, as one line, in "formats.txt" under the platform root, so a test can see what was
// asked. A file system that this platform cannot make (ReFS, UDF, exFAT, CDFS, CSVFS ...) fails; nothing pretends.
#include <cstdint>
#include <string>

namespace platform {

struct VolumeFormatRequest {
    std::wstring fileSystem; // "NTFS", "FAT" or "FAT32" (any case)
    std::wstring label;
    uint32_t unitSize = 0; // bytes per cluster; 0 lets the tool choose
    // NTFS file record segments of 4096 bytes: made with 4096-byte sectors in the boot sector, as mkntfs sizes its
    // records by the sector; the records are then truly 4096 bytes long.
    bool largeFileRecords = false;
    bool quick = true; // a full format also zeroes the rest of the partition
};

// 0, or a Win32 error: ERROR_NOT_SUPPORTED for a file system that cannot be made here, ERROR_FILE_NOT_FOUND for a
// volume that no disk holds, ERROR_INVALID_PARAMETER when the tool refuses the request (a unit or label it does not
// take, a volume too small for the type), ERROR_WRITE_FAULT when the image cannot be written. The tool's words go
// to `message`. On success volumes.xml records the volume's new "fs", "label" and "serial" (the serial number the tool
// wrote into the boot sector, which GetVolumeInformationW reports). Fault point "FormatVolume".
uint32_t formatSimVolume(const std::wstring& guidPath, const VolumeFormatRequest& request, std::string* message);

// The same on the partition (disk n's image from offset, length bytes) as it stands, volume or not (an EFI system
// partition); volumes.xml is not touched and no note is made.
uint32_t formatSimPartition(uint32_t disk, uint64_t offset, uint64_t length, const VolumeFormatRequest& request,
                            std::string* message);

// The file-system name that a format of the VDS type number makes here ("NTFS" for 4, "FAT" for 2, "FAT32" for 3),
// else the VDS name of the type ("ReFS" ...), which formatSimVolume refuses.
std::wstring vdsFileSystemName(int32_t type);

} // namespace platform
