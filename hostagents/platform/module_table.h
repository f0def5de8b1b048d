#pragma once
// LoadLibraryA / LoadLibraryW, FreeLibrary and GetProcAddress for the libraries the agent loads at run time
// (iscsidsc.dll of the iSCSI initiator, HbaApi.dll of the Fibre Channel HBA library, ResUtils.dll of the failover
// cluster, VirtDisk.dll of the virtual disk service). Windows finds such a library in its system folder; here a library that the table knows is present when
// its file exists in C:\Windows\System32 under the platform root (installing the initiator, an HBA driver or the
// cluster feature puts it there). Its functions are the layer's stand-ins (iscsi_initiator.h, hba_library.h,
// cluster_shared_volumes.h, virtual_disk_api.h), as far as they are built; a function that has none is not found, so a caller never
// gets an entry point that pretends to work. Any other library name is not found. vsstrace.dll (VSS's trace
// library) has no function of the agent's, only its message table (module_messages.h).
#include <cstdint>
#include <string>

namespace platform {

using HMODULE = void*;

constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

// The module, counted once more, or null with ERROR_MOD_NOT_FOUND. The name is a bare file name ("HbaApi.dll"),
// matched without regard to case. Fault points "LoadLibraryA" and "LoadLibraryW".
HMODULE loadLibraryA(const std::string& fileName);
HMODULE loadLibraryW(const std::wstring& fileName);

// Undoes one load; false with ERROR_INVALID_HANDLE for a handle that is not loaded.
bool freeLibrary(HMODULE module);

// The function's entry point, or null with ERROR_PROC_NOT_FOUND (ERROR_INVALID_HANDLE for a module that is not
// loaded). Fault point "GetProcAddress" (a library of a system that lacks the function).
void* getProcAddress(HMODULE module, const char* functionName);

constexpr uint32_t FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr uint32_t FORMAT_MESSAGE_FROM_HMODULE = 0x800;
constexpr uint32_t LANG_USER_DEFAULT = 0x400;
constexpr uint32_t ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// FormatMessageA with FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS: the loaded module's text for
// the message id and a terminator in `buffer`; the characters written. 0 with the last error: ERROR_INVALID_HANDLE
// for a module that is not loaded, ERROR_MR_MID_NOT_FOUND (317) for an id the module does not know,
// ERROR_RESOURCE_LANG_NOT_FOUND for a language other than neutral, the user's default and US English (the only
// one the table holds), ERROR_INSUFFICIENT_BUFFER when it does not fit. Fault point "FormatMessageA".
uint32_t formatModuleMessageA(HMODULE module, uint32_t messageId, uint32_t languageId, char* buffer,
                              uint32_t bufferSize);

// How many loads of the named library are outstanding (for tests and diagnostics).
unsigned loadedModuleCount(const std::wstring& fileName);

} // namespace platform
