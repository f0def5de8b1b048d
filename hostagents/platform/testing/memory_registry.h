#pragma once
// A registry held in memory, for tests that read and write many keys: the same rules as the file-backed one (names
// without regard to ASCII letter case, creation order kept, the same result codes), none of its file work.
// Install it with platform::setRegistry for the test's life.
#include "hostagents/platform/registry.h"

#include <map>
#include <memory>
#include <mutex>

namespace platform::testing {

class MemoryRegistry : public Registry {
public:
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

private:
    struct Key {
        std::wstring name;
        std::vector<RegistryValueData> values;
        std::vector<std::unique_ptr<Key>> children;
    };
    // The key at the path (missing ones made when create), or null.
    Key* find(RegistryRoot root, const std::wstring& path, bool create);

    std::mutex mutex_;
    std::map<RegistryRoot, Key> roots_;
};

} // namespace platform::testing
