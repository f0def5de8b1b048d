#pragma once
// VirtualProtect over the process's own pages: mprotect, with the previous protection read from /proc/self/maps
// (Linux keeps no other record of it).
#include <cstddef>
#include <cstdint>

namespace platform {

constexpr uint32_t PAGE_NOACCESS = 0x01;
constexpr uint32_t PAGE_READONLY = 0x02;
constexpr uint32_t PAGE_READWRITE = 0x04;
constexpr uint32_t PAGE_EXECUTE = 0x10;
constexpr uint32_t PAGE_EXECUTE_READ = 0x20;
constexpr uint32_t PAGE_EXECUTE_READWRITE = 0x40;

// Changes the protection of every page that [address, address + size) touches. oldProtect (optional) receives the
// protection the first page had. False with the last error set (ERROR_INVALID_ADDRESS for memory that is not
// mapped, ERROR_INVALID_PARAMETER for an unknown protection value). Fault name "VirtualProtect".
bool virtualProtect(void* address, size_t size, uint32_t newProtect, uint32_t* oldProtect);

// The protection of the page holding address; false (ERROR_INVALID_ADDRESS) when it is not mapped.
bool queryProtection(const void* address, uint32_t& protect);

} // namespace platform
