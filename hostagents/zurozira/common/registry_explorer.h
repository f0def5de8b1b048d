#pragma once
// Values of the local machine's registry: single values as bytes, a 32-bit number or wide text, string writes,
// and whole listings. Keys are paths below HKEY_LOCAL_MACHINE; each call opens its key and closes it again.
#include <cstdint>
#include <string>
#include <vector>

struct RegistryValue {
    std::wstring name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

class RegistryExplorer {
public:
    // The Win32 code (0 on success); *size is the buffer's size in bytes and becomes the value's size. A missing
    // key or value (2) and a buffer too small (234) are not logged.
    uint32_t readRegistryValue(const std::wstring& key, const std::wstring& name, uint8_t* data, uint32_t* size);
    // Any value of at most 4 bytes, the bytes it lacks zero. On false the last error holds the code.
    bool readRegistryDword(const std::wstring& key, const std::wstring& name, uint32_t& value);
    // The value's bytes as UTF-16 text whatever its type; trailing NULs dropped, inner ones kept. On false the last
    // error holds the code.
    bool readRegistryString(const std::wstring& key, const std::wstring& name, std::wstring& value);
    std::wstring readRegistryString(const std::wstring& key, const std::wstring& name);
    // A REG_SZ value in an existing key (the key is never created). The Win32 code.
    uint32_t writeRegistryString(const std::wstring& key, const std::wstring& name, const std::wstring& value);
    // Every value of the key in order. On false the last error holds the code; values stays as it was when the key
    // cannot be opened, and holds those read so far when a later entry fails.
    bool enumValues(const std::wstring& key, std::vector<RegistryValue>& values);
};
