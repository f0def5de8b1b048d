#pragma once
// File mappings as Windows offers them (CreateFileMappingW, MapViewOfFile, FlushViewOfFile, UnmapViewOfFile), over
// shared memory maps of the file (mmap MAP_SHARED, msync): what is written through a view is the file's content for
// every reader, and a flush writes the view's dirty pages to the file system without waiting for the disk's cache.
#include "hostagents/platform/handle.h"
#include "hostagents/platform/memory_protection.h"

#include <cstdint>

namespace platform {

constexpr uint32_t FILE_MAP_WRITE = 0x0002;
constexpr uint32_t FILE_MAP_READ = 0x0004;
constexpr uint32_t FILE_MAP_ALL_ACCESS = 0x000F001F;
constexpr uint32_t ERROR_FILE_INVALID = 1006;
constexpr uint32_t ERROR_MAPPED_ALIGNMENT = 1132;
constexpr uint32_t ERROR_INVALID_ADDRESS = 487;
// Views start at multiples of this offset, as on Windows.
constexpr uint64_t kAllocationGranularity = 65536;

// A mapping of the whole file (maximumSize 0) or of maximumSize bytes, which a read-write mapping extends the file
// to. The handle is closed with closeHandle; views stay valid after it is closed. Fails with ERROR_FILE_INVALID for
// an empty file mapped whole, ERROR_ACCESS_DENIED for a read-write mapping of a file opened without write access,
// ERROR_INVALID_PARAMETER for other protections or a read-only mapping larger than the file, ERROR_INVALID_HANDLE
// for a handle that names no open file. Fault point "CreateFileMappingW".
HANDLE createFileMappingW(HANDLE file, uint32_t protect, uint64_t maximumSize);

// A view of `bytes` (0: to the mapping's end) from `offset`, a multiple of kAllocationGranularity
// (ERROR_MAPPED_ALIGNMENT otherwise); FILE_MAP_WRITE needs a read-write mapping (ERROR_ACCESS_DENIED). A view past
// the mapping's end fails with ERROR_INVALID_PARAMETER. Null with the last error set on failure. Fault point
// "MapViewOfFile".
void* mapViewOfFile(HANDLE mapping, uint32_t access, uint64_t offset, uint64_t bytes);

// Writes the dirty pages of [address, address + bytes) of a view (0: to the view's end) to the file. False with
// ERROR_INVALID_ADDRESS for an address in no view. Fault point "FlushViewOfFile".
bool flushViewOfFile(const void* address, uint64_t bytes);

// Unmaps the view that starts at address; false with ERROR_INVALID_ADDRESS when no view starts there.
bool unmapViewOfFile(const void* address);

} // namespace platform
