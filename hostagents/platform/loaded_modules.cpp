/*
 * Answers module and function lookups from two fixed tables. A module handle is the address of one
 * of the static Module objects, so getProcAddress matches it by comparing pointers, and each
 * export row ties a name to such an object and to one of the layer's own functions. Both lookups
 * ask for an injected fault before they touch the tables, and set the last error whenever they
 * return null.
 */
#include "hostagents/platform/loaded_modules.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/nt_status.h"
#include "hostagents/platform/rtl_bitmap.h"
#include "hostagents/platform/volume_paths.h"

#include <cstring>
#include <cwchar>

namespace platform {

namespace {

constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;

struct Module {
    const wchar_t* name;
};
const Module kNtdll{L"ntdll.dll"};
const Module kKernel32{L"kernel32.dll"};

struct Export {
    const Module* module;
    const char* name;
    ProcAddress address;
};

// The static_cast fixes the signature, so the address taken stays the one
// GetFinalPathNameByHandleWFn describes even if the function is overloaded.
const Export kExports[] = {
    {&kKernel32, "GetFinalPathNameByHandleW",
     reinterpret_cast<ProcAddress>(
         static_cast<uint32_t (*)(HANDLE, wchar_t*, uint32_t, uint32_t)>(&getFinalPathNameByHandleW))},
    {&kNtdll, "NtQuerySystemInformation", reinterpret_cast<ProcAddress>(&ntQuerySystemInformation)},
    {&kNtdll, "NtQueryObject", reinterpret_cast<ProcAddress>(&ntQueryObject)},
    {&kNtdll, "RtlNtStatusToDosError", reinterpret_cast<ProcAddress>(&rtlNtStatusToDosError)},
    {&kNtdll, "RtlGetVersion", reinterpret_cast<ProcAddress>(&rtlGetVersion)},
    {&kNtdll, "RtlInitializeBitMap", reinterpret_cast<ProcAddress>(&rtlInitializeBitMap)},
    {&kNtdll, "RtlAreBitsClear", reinterpret_cast<ProcAddress>(&rtlAreBitsClear)},
    {&kNtdll, "RtlTestBit", reinterpret_cast<ProcAddress>(&rtlTestBit)},
};

} // namespace

ModuleHandle getModuleHandleW(const wchar_t* moduleName)
{
    if (auto fault = injectedFault("GetModuleHandleW")) {
        setLastError(*fault);
        return nullptr;
    }
    // Case does not matter here, so "NTDLL.DLL" gives &kNtdll; a null name matches nothing.
    for (const Module* module : {&kNtdll, &kKernel32})
        if (moduleName && ::wcscasecmp(moduleName, module->name) == 0)
            return module;
    setLastError(kErrorModNotFound);
    return nullptr;
}

ProcAddress getProcAddress(ModuleHandle module, const char* functionName)
{
    if (auto fault = injectedFault("GetProcAddress")) {
        setLastError(*fault);
        return nullptr;
    }
    // Unlike module names, function names are compared with case, and only within the given
    // module: RtlTestBit asked of kernel32's handle ends as 127.
    for (const Export& entry : kExports)
        if (entry.module == module && functionName && std::strcmp(functionName, entry.name) == 0)
            return entry.address;
    setLastError(kErrorProcNotFound);
    return nullptr;
}

} // namespace platform
