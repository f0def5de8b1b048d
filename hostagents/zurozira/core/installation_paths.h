#pragma once
// The installation folder recorded by the installer in the registry, and the folders derived from it. Filled once
// during start-up, before the threads that read it start; read without a lock afterwards.
#include <string>

class InstallationPaths {
public:
    // Where the installer records the folder (below HKEY_LOCAL_MACHINE), and the folder used without it.
    static constexpr const wchar_t* kRegistryKey = L"Software\\Talvoro Inc\\ZurOzira";
    static constexpr const wchar_t* kRegistryValue = L"InstallDirectory";
    static constexpr const char* kDefaultInstallDir = "C:\\Program Files\\Talvoro";

    static InstallationPaths* instance();

    // Reads the registry value (a string value; anything else counts as missing), derives every entry but the
    // executable path, and creates the tmpdata folder (its last level only). Returns 0 in every case.
    int initFromRegistry();

    // The folder below tmpdata (name may hold several levels), created with its parents; returned even when it
    // could not be created.
    std::string tmpDataPath(const std::string& name);

    std::string installDir;
    std::string installDirSecond;
    std::string installDirThird;
    std::string executablePath;
    std::string configDir;
    std::string logDir;
    std::string tmpDataDir;
    std::string uploadDir;
    std::string packagesDir;
    std::string logFilePath;
};
