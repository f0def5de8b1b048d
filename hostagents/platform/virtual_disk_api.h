#pragma once
// VirtDisk.dll's OpenVirtualDisk and GetVirtualDiskInformation, as module_table.h hands them out when the library's
// file is in C:\Windows\System32. They read the virtual disk file itself: the file is opened as the caller's account
// would open it (so a missing or refused file answers the open's error), and its format is read by the virtual-disk
// reader that the Hyper-V code registers (VHDX and VHD); a file that is not a disk of the type asked for answers
// ERROR_VIRTDISK_NOT_VIRTUAL_DISK, and without a registered reader every open answers ERROR_NOT_SUPPORTED, so
// nothing pretends to know a size. GetVirtualDiskInformation answers the size version only. Fault points
// "OpenVirtualDisk" and "GetVirtualDiskInformation".
#include "hostagents/platform/guid.h"
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN = 0;
constexpr uint32_t VIRTUAL_STORAGE_TYPE_DEVICE_ISO = 1;
constexpr uint32_t VIRTUAL_STORAGE_TYPE_DEVICE_VHD = 2;
constexpr uint32_t VIRTUAL_STORAGE_TYPE_DEVICE_VHDX = 3;
constexpr uint32_t VIRTUAL_DISK_ACCESS_GET_INFO = 0x80000;
constexpr uint32_t OPEN_VIRTUAL_DISK_FLAG_NONE = 0;
constexpr uint32_t GET_VIRTUAL_DISK_INFO_SIZE = 1;
constexpr uint32_t ERROR_VIRTDISK_NOT_VIRTUAL_DISK = 0xC03A0015;

// {EC984AEC-A0F9-47e9-901F-71415A66345B}
inline constexpr GUID VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT = {
    0xec984aec, 0xa0f9, 0x47e9, {0x90, 0x1f, 0x71, 0x41, 0x5a, 0x66, 0x34, 0x5b}};

struct VIRTUAL_STORAGE_TYPE {
    uint32_t DeviceId;
    GUID VendorId;
};

// The size version of the information (32 bytes, as Windows lays it out).
struct GET_VIRTUAL_DISK_INFO {
    uint32_t Version;
    struct {
        uint64_t VirtualSize;
        uint64_t PhysicalSize;
        uint32_t BlockSize;
        uint32_t SectorSize;
    } Size;
};

// What a reader makes of a virtual disk file.
struct VirtualDiskGeometry {
    uint64_t virtualSize = 0;
    uint32_t blockSize = 0;
    uint32_t sectorSize = 0;
};
// Reads the geometry of the file as a disk of that device type: 0, or a Win32 error.
using VirtualDiskReader = uint32_t (*)(const std::wstring& path, uint32_t deviceId, VirtualDiskGeometry& geometry);
// Installs the reader (the last one wins); null removes it.
void registerVirtualDiskReader(VirtualDiskReader reader);

// OpenVirtualDisk: 0 and a handle for CloseHandle, else the Win32 error (the handle untouched). Only
// VIRTUAL_DISK_ACCESS_GET_INFO without flags or parameters is served; the vendor must be Microsoft.
uint32_t openVirtualDisk(const VIRTUAL_STORAGE_TYPE* type, const wchar_t* path, uint32_t accessMask, uint32_t flags,
                         const void* parameters, HANDLE* handle);
// GetVirtualDiskInformation for GET_VIRTUAL_DISK_INFO_SIZE: the virtual size, the file's size, block and sector
// size. ERROR_INSUFFICIENT_BUFFER (with *sizeUsed the size needed) for a short buffer, ERROR_INVALID_HANDLE for a
// handle that openVirtualDisk did not give, ERROR_NOT_SUPPORTED for another version.
uint32_t getVirtualDiskInformation(HANDLE handle, uint32_t* infoSize, GET_VIRTUAL_DISK_INFO* info, uint32_t* sizeUsed);

// Their types as GetProcAddress hands them out of VirtDisk.dll.
using OpenVirtualDiskFn = uint32_t (*)(const VIRTUAL_STORAGE_TYPE*, const wchar_t*, uint32_t, uint32_t, const void*,
                                       HANDLE*);
using GetVirtualDiskInformationFn = uint32_t (*)(HANDLE, uint32_t*, GET_VIRTUAL_DISK_INFO*, uint32_t*);

} // namespace platform
