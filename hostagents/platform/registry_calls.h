#pragma once
// The Win32 registry calls the agent makes (RegOpenKeyExW, RegQueryValueExW, RegSetValueExW, RegEnumValueW,
// RegEnumKeyExW, RegQueryInfoKeyW, RegDeleteValueW, RegCloseKey), with their buffer rules, over platform::registry(). Results are Win32
// codes. Each call is a fault point of its own name.
#include <cstdint>
#include <string>

#include "hostagents/platform/registry.h"

namespace platform {

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_READ = 0x20019;
// The longest value name the registry keeps, in characters without the NUL.
constexpr uint32_t kMaxRegistryValueName = 16383;

struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;

// The key must exist (ERROR_FILE_NOT_FOUND otherwise).
uint32_t regOpenKeyExW(RegistryRoot root, const std::wstring& path, uint32_t options, uint32_t access, HKEY* key);
// With data null only the size is given. A buffer too small gives ERROR_MORE_DATA with the needed size in
// *dataSize. type may be null.
uint32_t regQueryValueExW(HKEY key, const std::wstring& name, uint32_t* type, uint8_t* data, uint32_t* dataSize);
// Needs a key opened with KEY_SET_VALUE (ERROR_ACCESS_DENIED otherwise).
uint32_t regSetValueExW(HKEY key, const std::wstring& name, uint32_t type, const uint8_t* data, uint32_t size);
// The value at index, in creation order; ERROR_NO_MORE_ITEMS past the last. *nameLength is the name buffer's size in
// characters (with room for the NUL) and becomes the name's length without it. When the name does not fit the call
// gives ERROR_MORE_DATA and, as Windows does, no size for it; when the data does not fit, ERROR_MORE_DATA with the
// needed size in *dataSize.
uint32_t regEnumValueW(HKEY key, uint32_t index, wchar_t* name, uint32_t* nameLength, uint32_t* type, uint8_t* data,
                       uint32_t* dataSize);
// The sub-key at index, in creation order; ERROR_NO_MORE_ITEMS past the last. *nameLength is the name buffer's size
// in characters (with room for the NUL) and becomes the name's length without it; ERROR_MORE_DATA when the name
// does not fit.
uint32_t regEnumKeyExW(HKEY key, uint32_t index, wchar_t* name, uint32_t* nameLength);
// RegQueryInfoKeyW's counts: the key's sub-keys and values (either pointer may be null).
uint32_t regQueryInfoKeyW(HKEY key, uint32_t* subKeys, uint32_t* values);
// Needs a key opened with KEY_SET_VALUE (ERROR_ACCESS_DENIED otherwise); ERROR_FILE_NOT_FOUND for a missing value.
uint32_t regDeleteValueW(HKEY key, const std::wstring& name);
uint32_t regCloseKey(HKEY key);

// RegGetValueW's type restrictions (RRF_RT_*).
constexpr uint32_t RRF_RT_REG_SZ = 0x00000002;
constexpr uint32_t RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr uint32_t RRF_RT_REG_DWORD = 0x00000010;
constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;
// RegGetValueW(root, subKey, value, flags, ...) without opening a key first: a value whose type the flags do not
// allow gives ERROR_UNSUPPORTED_TYPE; string data always ends in a NUL (one is added when the stored data lacks it,
// and counted); a buffer too small gives ERROR_MORE_DATA with the needed size in *dataSize. data may be null (size
// only); type may be null. Fault point "RegGetValueW".
uint32_t regGetValueW(RegistryRoot root, const std::wstring& subKey, const std::wstring& value, uint32_t flags,
                      uint32_t* type, void* data, uint32_t* dataSize);

} // namespace platform
