#pragma once
// Device controls on disks and volumes of simstore (sim_store.h), answered from the disk's image and side record:
// its page-0x83 identification descriptors (a SCSI inquiry needs a SCSI layer that the images lack, so the side
// record carries what the target would answer), its online and read-only attributes, and the NTFS figures of a
// volume's boot sector. A handle that is no simstore disk (or volume on one) fails with ERROR_INVALID_FUNCTION, as
// a device without the control would. Each is a fault point of its control's name.
#include "hostagents/platform/device_installation.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/win32_errors.h"

#include <cstdint>

namespace platform {

// STORAGE_DEVICE_ID_DESCRIPTOR and STORAGE_IDENTIFIER as IOCTL_STORAGE_QUERY_PROPERTY lays them out.
constexpr uint32_t kStorageDeviceIdHeaderSize = 12;   // Version, Size, NumberOfIdentifiers
constexpr uint32_t kStorageIdentifierHeaderSize = 16; // CodeSet, Type, IdentifierSize, NextOffset, Association
constexpr uint32_t StorageIdCodeSetBinary = 1;
constexpr uint32_t StorageIdCodeSetAscii = 2;
constexpr uint32_t StorageIdTypeFCPHName = 3;
constexpr uint32_t StorageIdAssocDevice = 0;
constexpr uint32_t StorageIdAssocPort = 1;

// IOCTL_STORAGE_QUERY_PROPERTY with StorageDeviceIdProperty and PropertyStandardQuery: the descriptor into the
// buffer, *returned its bytes. A disk that answers no page 0x83 fails with ERROR_NOT_SUPPORTED; a buffer too small
// for the whole descriptor holds its header (Size tells the whole) and fails with ERROR_MORE_DATA.
bool queryStorageDeviceId(HANDLE disk, uint8_t* buffer, uint32_t size, uint32_t* returned);

constexpr uint64_t DISK_ATTRIBUTE_OFFLINE = 1;
constexpr uint64_t DISK_ATTRIBUTE_READ_ONLY = 2;

// IOCTL_DISK_GET_DISK_ATTRIBUTES: the disk's attribute bits (from its side record). A disk whose side record says
// "attributes=none" (a virtual disk without them) answers both controls with ERROR_INVALID_FUNCTION.
bool getDiskAttributes(HANDLE disk, uint64_t& attributes);
// IOCTL_DISK_SET_DISK_ATTRIBUTES: the bits of the mask take their values from `attributes`; kept in the side
// record, which is what persists here.
bool setDiskAttributes(HANDLE disk, bool persist, uint64_t attributes, uint64_t mask);

// NTFS_VOLUME_DATA_BUFFER's fields that a volume's boot sector gives.
struct NtfsVolumeData {
    int64_t volumeSerialNumber = 0;
    int64_t numberSectors = 0;
    int64_t totalClusters = 0;
    uint32_t bytesPerSector = 0;
    uint32_t bytesPerCluster = 0;
    uint32_t bytesPerFileRecordSegment = 0;
    int64_t mftStartLcn = 0;
    int64_t mft2StartLcn = 0;
};

// FSCTL_GET_NTFS_VOLUME_DATA on an open volume (opened through its GUID path): ERROR_INVALID_PARAMETER when the
// volume holds no NTFS.
bool getNtfsVolumeData(HANDLE volume, NtfsVolumeData& data);

// CM_Locate_DevNode_Ex for the root node (no device id) and CM_Reenumerate_DevNode_Ex on it: the rescan of every
// bus, after which disks waiting for rescans may have arrived. CR_SUCCESS (0) or a CR_ failure code; fault points
// of the same names (the fault's code is the CR_ result).
constexpr uint32_t CR_FAILURE = 0x13;
constexpr uint32_t CR_NO_SUCH_DEVNODE = 0x0D;
uint32_t cmLocateDevNodeEx(uint32_t& devInst, const wchar_t* deviceId, uint32_t flags);
uint32_t cmReenumerateDevNodeEx(uint32_t devInst, uint32_t flags);

} // namespace platform
