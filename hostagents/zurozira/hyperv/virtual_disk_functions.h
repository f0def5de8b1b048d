#pragma once
// The virtual disk functions of VirtDisk.dll, bound once per process, and what the Hyper-V code asks of them: the
// virtual size of a disk file. Without the library (or one of its two functions) the size query answers
// ERROR_NOT_SUPPORTED and logs nothing, so that callers fall back to what else they know.
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/virtual_disk_api.h"

#include <cstdint>
#include <string>

struct VirtualDiskFunctions {
    platform::OpenVirtualDiskFn openVirtualDisk = nullptr;
    platform::GetVirtualDiskInformationFn getVirtualDiskInformation = nullptr;
    platform::HMODULE module = nullptr;
};

// The process-wide table, bound on the first call of the process (later calls only read it). A null pointer means
// the function is not available.
const VirtualDiskFunctions& bindVirtualDiskFunctions();

// Frees the library and binds the table again from the platform as it is now (tests only; no size query may run
// meanwhile).
void rebindVirtualDiskFunctionsForTesting();

// The virtual size (not the file's size) of a .vhd, .vhdx or .avhdx file: 0 and the size, or the Windows error of
// the open or the query (logged), or ERROR_NOT_SUPPORTED (not logged) without the library; the size is written
// only on success.
uint32_t getVirtualDiskMaxSize(const std::wstring& path, uint64_t& size);

// The storage type the disk is opened as: VHDX for a name ending in ".vhdx" or ".avhdx" in any letter case, else
// VHD.
uint32_t virtualStorageTypeFor(const std::wstring& path);
bool isVhdxPath(const std::wstring& path);
bool isAvhdxPath(const std::wstring& path);
