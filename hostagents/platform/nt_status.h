#pragma once
// ntdll's RtlNtStatusToDosError, found by name as Windows code must find it (the function is not declared for
// applications, and a module may lack it).
#include <cstdint>

namespace platform {

constexpr uint32_t kErrorMrMidNotFound = 317; // ERROR_MR_MID_NOT_FOUND: the status has no Win32 equivalent

// RtlNtStatusToDosError itself.
uint32_t rtlNtStatusToDosError(uint32_t status);

using NtStatusToDosErrorFn = uint32_t (*)(uint32_t status);

// GetModuleHandleW(moduleName) then GetProcAddress(name) over the modules this process has loaded; null when the
// module or the function is missing (the last error is then set as those calls set it).
NtStatusToDosErrorFn findNtStatusToDosError(const wchar_t* moduleName, const char* functionName);

} // namespace platform
