#pragma once
// The agent's installation folder recorded in the registry, as the installer records it (HKLM "Software\Talvoro
// Inc\ZurOzira", InstallDirectory), for tests of code that finds its scripts and folders there.
#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/core/installation_paths.h"

#include <cstdint>
#include <string>

namespace core_testing {

// 0, or the registry's Win32 code.
inline uint32_t recordInstallationFolder(const std::wstring& folder)
{
    platform::Registry& registry = platform::registry();
    if (uint32_t code = registry.createKey(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey))
        return code;
    return registry.setValue(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey,
                             InstallationPaths::kRegistryValue, platform::REG_SZ, platform::registryString(folder));
}

} // namespace core_testing
