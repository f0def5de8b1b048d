#pragma once
// The registry: keys below a few roots, each with typed values. Key and value names are compared without regard to
// ASCII letter case and keep the case they were created with. Every call names its key by root and path (parts
// separated by "\"); nothing stays open between calls. Results are Win32 codes (0 on success).
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class RegistryRoot { LocalMachine, Users, CurrentUser, ClassesRoot, CurrentConfig };

// Value types with their Windows numbers.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

struct RegistryValueData {
    std::wstring name; // empty for the key's default value
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data; // the bytes as Windows stores them (strings UTF-16LE with their NULs)
};

class Registry {
public:
    virtual ~Registry() = default;

    // 0 when the key exists, ERROR_FILE_NOT_FOUND otherwise.
    virtual uint32_t openKey(RegistryRoot root, const std::wstring& path) = 0;
    // Creates the key and missing parents; 0 also when it exists. An empty path is the root itself.
    virtual uint32_t createKey(RegistryRoot root, const std::wstring& path) = 0;
    // Deletes a key; ERROR_ACCESS_DENIED when it has sub-keys and recursive is false, ERROR_FILE_NOT_FOUND when
    // it is missing. The root itself cannot be deleted (ERROR_ACCESS_DENIED).
    virtual uint32_t deleteKey(RegistryRoot root, const std::wstring& path, bool recursive) = 0;

    // ERROR_FILE_NOT_FOUND when the key or the value is missing.
    virtual uint32_t queryValue(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                                RegistryValueData& value) = 0;
    // The key must exist (ERROR_FILE_NOT_FOUND otherwise); a value of the same name is replaced.
    virtual uint32_t setValue(RegistryRoot root, const std::wstring& path, const std::wstring& name, uint32_t type,
                              const std::vector<uint8_t>& data) = 0;
    virtual uint32_t deleteValue(RegistryRoot root, const std::wstring& path, const std::wstring& name) = 0;

    // Values and sub-key names in the order they were created.
    virtual uint32_t enumValues(RegistryRoot root, const std::wstring& path,
                                std::vector<RegistryValueData>& values) = 0;
    virtual uint32_t enumSubKeys(RegistryRoot root, const std::wstring& path, std::vector<std::wstring>& names) = 0;
};

// The process-wide registry: the file-backed one under <platform root>/registry/ unless a test installed another.
Registry& registry();
// Installs a registry (nullptr restores the file-backed one). The caller keeps ownership.
void setRegistry(Registry* replacement);

// Value data in the registry's byte forms.
std::vector<uint8_t> registryString(const std::wstring& text);                   // UTF-16LE plus one NUL
std::vector<uint8_t> registryMultiString(const std::vector<std::wstring>& list); // each with a NUL, plus one NUL
std::vector<uint8_t> registryDword(uint32_t value);
std::vector<uint8_t> registryQword(uint64_t value);
// Decodes string data: UTF-16LE with trailing NULs removed (inner NULs stay).
std::wstring registryStringValue(const std::vector<uint8_t>& data);
std::vector<std::wstring> registryMultiStringValue(const std::vector<uint8_t>& data);

// "HKEY_LOCAL_MACHINE" ... and the file name of the root's hive ("HKLM").
const char* registryRootName(RegistryRoot root);
const char* registryHiveName(RegistryRoot root);

} // namespace platform
