#pragma once
// The registry kept in one plain text file per root under <platform root>/registry/ ("HKLM.reg" ...), mode 0600.
// Every call reads the hive afresh, so changes by other processes (the seeding tool, a test) are seen at once;
// changes are written atomically under an advisory lock on "<hive>.lock", so two processes never lose each other's
// writes. File format, one line each:
//   [Software\Talvoro Inc\ZurOzira]          a key (path from the root)
//   "InstallDirectory" = sz:"C:\Agent"        a value: "name" = type:data
// with types sz, expand_sz, multi_sz ("a","b"), dword and qword (decimal), binary (hex bytes), and hex(N) for data
// that has no text form. In names and texts "%", '"' and control characters are written as %XX.
#include "hostagents/platform/registry.h"

#include <mutex>

namespace platform {

class FileRegistry : public Registry {
public:
    // An empty folder means <platform root>/registry, looked up on every call.
    explicit FileRegistry(std::string folder = {});

    uint32_t openKey(RegistryRoot root, const std::wstring& path) override;
    uint32_t createKey(RegistryRoot root, const std::wstring& path) override;
    uint32_t deleteKey(RegistryRoot root, const std::wstring& path, bool recursive) override;
    uint32_t queryValue(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                        RegistryValueData& value) override;
    uint32_t setValue(RegistryRoot root, const std::wstring& path, const std::wstring& name, uint32_t type,
                      const std::vector<uint8_t>& data) override;
    uint32_t deleteValue(RegistryRoot root, const std::wstring& path, const std::wstring& name) override;
    uint32_t enumValues(RegistryRoot root, const std::wstring& path, std::vector<RegistryValueData>& values) override;
    uint32_t enumSubKeys(RegistryRoot root, const std::wstring& path, std::vector<std::wstring>& names) override;

    std::string hivePath(RegistryRoot root) const;

private:
    std::string folder() const;
    std::string folder_;
    std::mutex mutex_;
};

} // namespace platform
