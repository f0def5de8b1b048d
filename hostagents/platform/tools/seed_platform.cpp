// Seeds a platform root for running the agent by hand: the Windows folder that every host has, the installation
// folder under drive C with its folders, and the registry value that points the agent at it. Leaves an existing
// value and existing folders alone.
//   zur-seed-platform [<platform root>]   (default: ZUROZIRA_PLATFORM_ROOT)
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/system_folders.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: zur-seed-platform [<platform root>]\n");
        return 2;
    }
    if (argc == 2)
        setenv("ZUROZIRA_PLATFORM_ROOT", argv[1], 1);

    const std::wstring key = L"Software\\Talvoro Inc\\ZurOzira";
    const std::wstring valueName = L"InstallDirectory";
    std::wstring installDir = L"C:\\Program Files\\Talvoro";

    platform::Registry& registry = platform::registry();
    platform::RegistryValueData existing;
    if (registry.queryValue(platform::RegistryRoot::LocalMachine, key, valueName, existing) == 0 &&
        (existing.type == platform::REG_SZ || existing.type == platform::REG_EXPAND_SZ) &&
        !platform::registryStringValue(existing.data).empty()) {
        installDir = platform::registryStringValue(existing.data);
    } else {
        uint32_t code = registry.createKey(platform::RegistryRoot::LocalMachine, key);
        if (code == 0)
            code = registry.setValue(platform::RegistryRoot::LocalMachine, key, valueName, platform::REG_SZ,
                                     platform::registryString(installDir));
        if (code != 0) {
            std::fprintf(stderr, "zur-seed-platform: cannot write the registry (error %u)\n", code);
            return 1;
        }
    }

    std::vector<std::wstring> folders = {platform::getWindowsDirectoryW()};
    for (const wchar_t* sub : {L"", L"\\config", L"\\log", L"\\tmpdata", L"\\upload", L"\\packages"})
        folders.push_back(installDir + sub);
    for (const std::wstring& windowsFolder : folders) {
        std::string folder = platform::hostPath(windowsFolder);
        if (int err = platform::makeDirectories(folder, 0755)) {
            std::fprintf(stderr, "zur-seed-platform: cannot create %s (errno %d)\n", folder.c_str(), err);
            return 1;
        }
    }
    std::printf("Installation folder: %s\n", platform::hostPath(installDir).c_str());
    return 0;
}
