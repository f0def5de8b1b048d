#pragma once
// The COM runtime's per-thread initialisation and process security, as far as the agent uses them. COM servers and
// the services behind COM interfaces (VSS, VDS, WMI) are stand-ins of their own; this file only keeps the state
// that CoInitializeEx, CoUninitialize and CoInitializeSecurity keep on Windows.
#include "hostagents/platform/guid.h"

#include <cstdint>

namespace platform {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);

inline constexpr HRESULT hresultFromWin32(uint32_t code)
{
    return code == 0 ? S_OK : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}
inline constexpr bool succeeded(HRESULT hr) { return hr >= 0; }

constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
constexpr uint32_t COINIT_MULTITHREADED = 0x0;

// S_OK for the thread's first initialisation, S_FALSE when it is already initialised in the same model (each
// counts and needs its CoUninitialize), RPC_E_CHANGED_MODE for the other model (not counted). Fault name
// "CoInitializeEx" (the code is returned as the result).
HRESULT coInitializeEx(uint32_t coinit);
// Undoes one counted initialisation of the thread; nothing when there is none.
void coUninitialize();
// How many initialisations the calling thread holds.
unsigned comInitializationCount();

// Process-wide, once: S_OK for the first call, RPC_E_TOO_LATE afterwards, CO_E_NOTINITIALIZED on a thread without
// COM. Authentication and impersonation levels are recorded for whoever asks.
HRESULT coInitializeSecurity(int32_t authenticationServices, uint32_t authenticationLevel, uint32_t impersonationLevel,
                             uint32_t capabilities);
bool comSecurityInitialized(uint32_t* authenticationLevel = nullptr, uint32_t* impersonationLevel = nullptr);

// CoCreateGuid: a random (version 4) GUID from the system's random source; E_FAIL when it gives none. Fault point
// "CoCreateGuid".
HRESULT coCreateGuid(GUID& guid);

} // namespace platform
