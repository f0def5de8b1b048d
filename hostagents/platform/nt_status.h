#pragma once
// NT statuses, and ntdll's RtlNtStatusToDosError, found by name as Windows code must find it (the function is not declared for
// applications, and a module may lack it).
#include <cstdint>

namespace platform {

// The NT statuses this layer answers.
constexpr uint32_t STATUS_SUCCESS = 0;
constexpr uint32_t STATUS_BUFFER_OVERFLOW = 0x80000005u;
constexpr uint32_t STATUS_NO_MORE_EAS = 0x80000012u;
constexpr uint32_t STATUS_INVALID_EA_NAME = 0x80000013u;
constexpr uint32_t STATUS_UNSUCCESSFUL = 0xC0000001u;
constexpr uint32_t STATUS_NOT_IMPLEMENTED = 0xC0000002u;
constexpr uint32_t STATUS_INVALID_INFO_CLASS = 0xC0000003;
constexpr uint32_t STATUS_INFO_LENGTH_MISMATCH = 0xC0000004;
constexpr uint32_t STATUS_INVALID_HANDLE = 0xC0000008u;
constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr uint32_t STATUS_END_OF_FILE = 0xC0000011u;
constexpr uint32_t STATUS_ACCESS_DENIED = 0xC0000022u;
constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023u;
constexpr uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u;
constexpr uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035u;
constexpr uint32_t STATUS_EAS_NOT_SUPPORTED = 0xC000004Fu;
constexpr uint32_t STATUS_EA_TOO_LARGE = 0xC0000050u;
constexpr uint32_t STATUS_NO_EAS_ON_FILE = 0xC0000052u;
constexpr uint32_t STATUS_DISK_FULL = 0xC000007Fu;
constexpr uint32_t STATUS_NOT_SUPPORTED = 0xC00000BBu;
constexpr uint32_t STATUS_INVALID_NETWORK_RESPONSE = 0xC00000C3u;
constexpr uint32_t STATUS_NAME_TOO_LONG = 0xC0000106u;

constexpr uint32_t kErrorMrMidNotFound = 317; // ERROR_MR_MID_NOT_FOUND: the status has no Win32 equivalent

// RtlNtStatusToDosError itself.
uint32_t rtlNtStatusToDosError(uint32_t status);

using NtStatusToDosErrorFn = uint32_t (*)(uint32_t status);

// GetModuleHandleW(moduleName) then GetProcAddress(name) over the modules this process has loaded; null when the
// module or the function is missing (the last error is then set as those calls set it).
NtStatusToDosErrorFn findNtStatusToDosError(const wchar_t* moduleName, const char* functionName);

} // namespace platform
