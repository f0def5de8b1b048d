#pragma once
// GetModuleHandleW and GetProcAddress over the modules every process has loaded ("ntdll.dll", "kernel32.dll"),
// for code that looks platform functions up by name and does without them when they are missing. The functions
// offered are the ones this layer provides: kernel32's GetFinalPathNameByHandleW and ntdll's
// NtQuerySystemInformation, NtQueryObject, RtlNtStatusToDosError and RtlGetVersion (their types below), and the
// bitmap routines RtlInitializeBitMap, RtlAreBitsClear and RtlTestBit (types in rtl_bitmap.h).
#include "hostagents/platform/handle.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/system_handles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using ModuleHandle = const void*;
using ProcAddress = void (*)();

using GetFinalPathNameByHandleWFn = uint32_t (*)(HANDLE, wchar_t*, uint32_t, uint32_t);
using NtQuerySystemInformationFn = uint32_t (*)(uint32_t, std::vector<SystemHandleEntry>&);
using NtQueryObjectFn = uint32_t (*)(HANDLE, uint32_t, std::wstring&);
using RtlNtStatusToDosErrorFn = uint32_t (*)(uint32_t);
using RtlGetVersionFn = uint32_t (*)(OsVersion&);

// Null with ERROR_MOD_NOT_FOUND (126) for a module that is not loaded. Fault point "GetModuleHandleW".
ModuleHandle getModuleHandleW(const wchar_t* moduleName);
// Null with ERROR_PROC_NOT_FOUND (127) for a function the module lacks; cast the result to the function's type
// above. Fault point "GetProcAddress".
ProcAddress getProcAddress(ModuleHandle module, const char* functionName);

} // namespace platform
