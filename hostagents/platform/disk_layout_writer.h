#pragma once
// The device controls that write a disk's partition table (IOCTL_DISK_CREATE_DISK, IOCTL_DISK_SET_DRIVE_LAYOUT_EX,
// IOCTL_DISK_UPDATE_PROPERTIES) on a simstore disk (sim_store.h) opened as \\.\PhysicalDriveN. They write real MBR
// and GPT bytes into the image (GPT with its protective MBR, both headers and both entry arrays, CRC-32s made), so
// that disk_layout.h, sfdisk and sgdisk read back what was written. A layout that does not fit is refused with
// ERROR_INVALID_PARAMETER and nothing is written: a partition outside the disk, overlapping another, or (GPT)
// outside the usable area that the two partition tables leave. A handle that is no simstore disk fails with
// ERROR_INVALID_FUNCTION. Each is a fault point of its control's name.
#include "hostagents/platform/guid.h"
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// CREATE_DISK: style PARTITION_STYLE_MBR with the signature, or PARTITION_STYLE_GPT with the disk GUID and the
// most entries the table may hold (128 at least: the array always has room for 128).
struct CreateDiskRequest {
    uint32_t style = 0;
    uint32_t signature = 0;
    GUID diskId{};
    uint32_t maxPartitionCount = 128;
};

// One PARTITION_INFORMATION_EX of DRIVE_LAYOUT_INFORMATION_EX; the fields of the other style are ignored.
struct PartitionInformationEx {
    uint32_t style = 0;
    uint64_t startingOffset = 0;
    uint64_t partitionLength = 0;
    uint32_t partitionNumber = 0;
    bool rewritePartition = false;
    // MBR
    uint8_t partitionType = 0;
    bool bootIndicator = false;
    bool recognizedPartition = false;
    uint32_t hiddenSectors = 0;
    // GPT: the type and id as GUIDs; an all-zero id is given a new random one, as Windows does.
    GUID gptType{};
    GUID gptId{};
    uint64_t attributes = 0;
    std::wstring name; // at most 36 characters
};

struct DriveLayoutInformationEx {
    uint32_t style = 0;
    uint32_t partitionCount = 0; // the entries that count; the rest of `entries` is ignored
    uint32_t signature = 0;      // MBR
    GUID diskId{};               // GPT
    uint64_t startingUsableOffset = 0;
    uint64_t usableLength = 0;
    uint32_t maxPartitionCount = 0;
    std::vector<PartitionInformationEx> entries;
};

// The GPT types Windows gives its reserved and basic data partitions.
GUID msftReservedPartitionGuid();
GUID basicDataPartitionGuid();

// Bytes the GPT keeps at each end of a disk of 512-byte sectors: 34 sectors at the start (protective MBR, header,
// 32 sectors of entries), 33 at the end (entries, backup header).
constexpr uint64_t kGptFirstUsableOffset = 34 * 512;
constexpr uint64_t kGptBackupBytes = 33 * 512;

// IOCTL_DISK_CREATE_DISK: an empty table of the style (an MBR wipes any GPT headers, a GPT writes a protective MBR).
// The volumes that the disk's earlier partitions were are forgotten (their volumes.xml elements go), so a new
// partition at the same place is a new, blank volume. Fault point "IOCTL_DISK_CREATE_DISK".
bool createDisk(HANDLE disk, const CreateDiskRequest& request);

// What diskpart's "clean" does: zeros over the disk's first and last MiB (every MBR and GPT structure), leaving it
// without a partition table; its volumes are forgotten as by createDisk. Fault point "CleanDisk".
bool cleanDisk(HANDLE disk);

// IOCTL_DISK_SET_DRIVE_LAYOUT_EX. Fault point "IOCTL_DISK_SET_DRIVE_LAYOUT_EX".
bool setDriveLayoutEx(HANDLE disk, const DriveLayoutInformationEx& layout);

// IOCTL_DISK_UPDATE_PROPERTIES: the table is read afresh on every query here, so this only checks the handle.
// Fault point "IOCTL_DISK_UPDATE_PROPERTIES".
bool updateDiskProperties(HANDLE disk);

} // namespace platform
