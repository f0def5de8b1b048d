/*
 * Puts handle and buffer rules on top of registry(). A handle holds only a root, a path and the
 * access asked for, so each read or write looks the key up again and sees the registry as it is at
 * that moment, even if the key was deleted after it was opened. regOpenKeyExW allocates the handle
 * and regCloseKey frees it; regGetValueW works without one. Calls that return value data report
 * its size before they refuse a small buffer, so a caller can ask, allocate and ask again.
 */
#include "hostagents/platform/registry_calls.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"

#include <cstring>
#include <vector>

namespace platform {

// access is recorded as asked for and tested later, only by the calls that change a value.
// KEY_READ (0x20019) lacks the bit 0x0002, so a handle opened with it can read but not set or
// delete.
struct RegistryKeyHandle {
    RegistryRoot root;
    std::wstring path;
    uint32_t access;
};

// Clears *key first, so after a failure the caller holds null, which the calls taking a handle
// answer with ERROR_INVALID_HANDLE.
uint32_t regOpenKeyExW(RegistryRoot root, const std::wstring& path, uint32_t /*options*/, uint32_t access, HKEY* key)
{
    *key = nullptr;
    if (auto fault = injectedFault("RegOpenKeyExW"))
        return *fault;
    if (uint32_t code = registry().openKey(root, path))
        return code;
    *key = new RegistryKeyHandle{root, path, access};
    return 0;
}

uint32_t regQueryValueExW(HKEY key, const std::wstring& name, uint32_t* type, uint8_t* data, uint32_t* dataSize)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    if (auto fault = injectedFault("RegQueryValueExW"))
        return *fault;
    RegistryValueData value;
    if (uint32_t code = registry().queryValue(key->root, key->path, name, value))
        return code;
    if (type)
        *type = value.type;
    if (!dataSize)
        return data ? ERROR_INVALID_PARAMETER : 0;
    // The capacity is saved before *dataSize is overwritten with the real size. For 10 stored
    // bytes and a buffer of 4, *dataSize becomes 10, nothing is copied and the result is
    // ERROR_MORE_DATA.
    uint32_t capacity = *dataSize;
    *dataSize = static_cast<uint32_t>(value.data.size());
    if (!data)
        return 0;
    if (capacity < value.data.size())
        return ERROR_MORE_DATA;
    if (!value.data.empty())
        std::memcpy(data, value.data.data(), value.data.size());
    return 0;
}

uint32_t regSetValueExW(HKEY key, const std::wstring& name, uint32_t type, const uint8_t* data, uint32_t size)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (name.size() > kMaxRegistryValueName)
        return ERROR_INVALID_PARAMETER;
    if (auto fault = injectedFault("RegSetValueExW"))
        return *fault;
    // A null data pointer gives an empty value whatever size says.
    std::vector<uint8_t> bytes(data, data + (data ? size : 0));
    return registry().setValue(key->root, key->path, name, type, bytes);
}

uint32_t regEnumValueW(HKEY key, uint32_t index, wchar_t* name, uint32_t* nameLength, uint32_t* type, uint8_t* data,
                       uint32_t* dataSize)
{
    if (!key || !name || !nameLength)
        return !key ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
    if (auto fault = injectedFault("RegEnumValueW"))
        return *fault;
    // The list is fetched anew on every call, so index is a position in the current list: once the
    // value at 0 is deleted, the next one is found at 0.
    std::vector<RegistryValueData> values;
    if (uint32_t code = registry().enumValues(key->root, key->path, values))
        return code;
    if (index >= values.size())
        return ERROR_NO_MORE_ITEMS;
    const RegistryValueData& value = values[index];
    // Strictly less, to leave room for the NUL: a name of 3 characters needs *nameLength of at
    // least 4.
    bool nameFits = value.name.size() < *nameLength;
    bool dataFits = !data || !dataSize || value.data.size() <= *dataSize;
    if (type)
        *type = value.type;
    if (dataSize)
        *dataSize = static_cast<uint32_t>(value.data.size());
    // The type and *dataSize are already filled in here, while *nameLength keeps the caller's
    // value until both parts fit.
    if (!nameFits || !dataFits)
        return ERROR_MORE_DATA;
    std::memcpy(name, value.name.data(), value.name.size() * sizeof(wchar_t));
    name[value.name.size()] = L'\0';
    *nameLength = static_cast<uint32_t>(value.name.size());
    if (data && !value.data.empty())
        std::memcpy(data, value.data.data(), value.data.size());
    return 0;
}

uint32_t regEnumKeyExW(HKEY key, uint32_t index, wchar_t* name, uint32_t* nameLength)
{
    if (!key || !name || !nameLength)
        return !key ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
    if (auto fault = injectedFault("RegEnumKeyExW"))
        return *fault;
    std::vector<std::wstring> names;
    if (uint32_t code = registry().enumSubKeys(key->root, key->path, names))
        return code;
    if (index >= names.size())
        return ERROR_NO_MORE_ITEMS;
    const std::wstring& found = names[index];
    if (found.size() >= *nameLength)
        return ERROR_MORE_DATA;
    std::memcpy(name, found.data(), found.size() * sizeof(wchar_t));
    name[found.size()] = L'\0';
    *nameLength = static_cast<uint32_t>(found.size());
    return 0;
}

uint32_t regQueryInfoKeyW(HKEY key, uint32_t* subKeys, uint32_t* values)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    if (auto fault = injectedFault("RegQueryInfoKeyW"))
        return *fault;
    // Only the counts asked for are enumerated. They come from two separate reads, so a change in
    // between can show in one and not in the other.
    if (subKeys) {
        std::vector<std::wstring> names;
        if (uint32_t code = registry().enumSubKeys(key->root, key->path, names))
            return code;
        *subKeys = static_cast<uint32_t>(names.size());
    }
    if (values) {
        std::vector<RegistryValueData> found;
        if (uint32_t code = registry().enumValues(key->root, key->path, found))
            return code;
        *values = static_cast<uint32_t>(found.size());
    }
    return 0;
}

uint32_t regDeleteValueW(HKEY key, const std::wstring& name)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (auto fault = injectedFault("RegDeleteValueW"))
        return *fault;
    return registry().deleteValue(key->root, key->path, name);
}

uint32_t regCloseKey(HKEY key)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    // The pointer is dead after this, and so is any copy of the handle.
    delete key;
    return 0;
}

uint32_t regGetValueW(RegistryRoot root, const std::wstring& subKey, const std::wstring& value, uint32_t flags,
                      uint32_t* type, void* data, uint32_t* dataSize)
{
    if (auto fault = injectedFault("RegGetValueW"))
        return *fault;
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    RegistryValueData stored;
    if (uint32_t code = registry().queryValue(root, subKey, value, stored))
        return code;
    // Other stored types map to 0, which no flags can match, so binary, multi-string and qword
    // data give ERROR_UNSUPPORTED_TYPE.
    const uint32_t allowed = stored.type == REG_SZ          ? RRF_RT_REG_SZ
                             : stored.type == REG_EXPAND_SZ ? RRF_RT_REG_EXPAND_SZ
                             : stored.type == REG_DWORD     ? RRF_RT_REG_DWORD
                                                            : 0;
    if (!(flags & allowed))
        return ERROR_UNSUPPORTED_TYPE;
    std::vector<uint8_t> bytes = stored.data;
    if (stored.type == REG_SZ || stored.type == REG_EXPAND_SZ) {
        // Pads to whole UTF-16 units first, then checks the last unit. Stored 41 00 becomes 41 00
        // 00 00 and counts as 4 bytes; empty data becomes 00 00.
        if (bytes.size() % 2)
            bytes.push_back(0);
        if (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0) {
            bytes.push_back(0);
            bytes.push_back(0);
        }
    }
    if (type)
        *type = stored.type;
    if (!dataSize)
        return 0;
    const uint32_t capacity = *dataSize;
    *dataSize = static_cast<uint32_t>(bytes.size());
    if (!data)
        return 0;
    if (capacity < bytes.size())
        return ERROR_MORE_DATA;
    std::memcpy(data, bytes.data(), bytes.size());
    return 0;
}

} // namespace platform
