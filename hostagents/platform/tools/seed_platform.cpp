// Seeds a platform root for running the agent by hand: the Windows folder that every host has, the installation
// folder under drive C with its folders, the agent's own scripts (from the tal_scripts folder beside this program)
// in its tal_scripts folder, and the registry value that points the agent at it. Leaves an existing value and
// existing folders alone; the scripts are replaced, so that a root always has those of the build that seeded it.
// The stand-ins of Windows tools built beside it (zur-diskpart, zur-chkdsk, zur-cmd, zur-sqlcmd, and zur-oracle as sqlplus and
// rman) go into the root's tools/, first on the tool path;
// those the agent runs by their system path (zur-vssadmin as vssadmin.exe) and the system libraries it loads
// (vsstrace.dll) go into C:\Windows\System32. The stand-in of the activity monitor's minifilter driver
// (zur-minifilter) goes into tools/ too, registered as the driver's service with its parameters key, and so does
// the stand-in program that the clone scripts of tal_scripts\oracleclone run (zur-oracle-clone). Drive C is
// described in volumes.xml as a volume with a GUID of its own.
//   zur-seed-platform [<platform root>]   (default: ZUROZIRA_PLATFORM_ROOT)
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/volumes_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <system_error>
#include <unistd.h>

namespace {

// Puts a program built beside this one at destination: a hard link where the root shares the build's file system
// (tests seed a root each, and copying the sanitizer builds wrote hundreds of megabytes every time), a copy where it
// does not. A missing program is skipped (a build without it). 0, or 1 after a message.
int installProgram(const std::string& program, const std::string& destination)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_regular_file(program, error))
        return 0;
    const std::string staged = destination + ".seeding";
    fs::remove(staged, error);
    fs::create_hard_link(program, staged, error);
    if (!error) {
        fs::rename(staged, destination, error);
        std::error_code ignored;
        fs::remove(staged, ignored); // a rename onto the same file leaves both names
        if (!error)
            return 0;
    }
    std::string content;
    int err = platform::readWholeFile(program, content) ? platform::writeFileAtomically(destination, content, 0755)
                                                        : EIO;
    if (err != 0) {
        std::fprintf(stderr, "zur-seed-platform: cannot write %s (errno %d)\n", destination.c_str(), err);
        return 1;
    }
    return 0;
}

// The scripts of one folder, and those of its subfolders in folders of the same names. 0, or 1 after a message.
int copyScriptFolder(const std::filesystem::path& source, const std::string& target)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(source, error)) {
        if (entry.is_directory() && !entry.is_symlink()) {
            const std::string folder = (fs::path(target) / entry.path().filename()).string();
            if (int err = platform::makeDirectories(folder, 0755)) {
                std::fprintf(stderr, "zur-seed-platform: cannot create %s (errno %d)\n", folder.c_str(), err);
                return 1;
            }
            if (copyScriptFolder(entry.path(), folder) != 0)
                return 1;
            continue;
        }
        std::string content;
        if (!entry.is_regular_file() || !platform::readWholeFile(entry.path().string(), content))
            continue;
        const std::string destination = (fs::path(target) / entry.path().filename()).string();
        // A script that names its interpreter (the wrappers of the Oracle tools, .bat files run as scripts here) is
        // run by its path, so it must be executable.
        const mode_t mode = content.rfind("#!", 0) == 0 ? 0755 : 0644;
        if (int err = platform::writeFileAtomically(destination, content, mode)) {
            std::fprintf(stderr, "zur-seed-platform: cannot write %s (errno %d)\n", destination.c_str(), err);
            return 1;
        }
    }
    if (error) {
        std::fprintf(stderr, "zur-seed-platform: cannot list %s (%s)\n", source.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}

// 0, or 1 after a message.
int copyScripts(const std::wstring& installDir)
{
    namespace fs = std::filesystem;
    const fs::path source = fs::path(platform::moduleFileName()).parent_path() / "tal_scripts";
    std::error_code error;
    if (!fs::is_directory(source, error))
        return 0; // a build without scripts
    return copyScriptFolder(source, platform::hostPath(installDir + L"\\tal_scripts"));
}

// The stand-ins of Windows tools built beside this program, into the root's tools/ (first on the tool path). 0, or
// 1 after a message.
int installTools()
{
    namespace fs = std::filesystem;
    const fs::path built = fs::path(platform::moduleFileName()).parent_path();
    const std::pair<const char*, const char*> tools[] = {{"zur-diskpart", "diskpart"}, {"zur-chkdsk", "chkdsk"},
                                                         {"zur-cmd", "cmd"},
                                                         {"zur-sqlcmd", "sqlcmd"}, {"zur-oracle", "sqlplus"},
                                                         {"zur-oracle", "rman"}, {"zur-oracle", "asmcmd"},
                                                         {"zur-oracle", "crsctl"}, {"zur-oracle", "srvctl"},
                                                         {"zur-minifilter", "zur-minifilter"},
                                                         {"zur-oracle", "orakill"}};
    for (const auto& [program, name] : tools) {
        if (int err = platform::makeDirectories(platform::platformPath("tools"), 0755)) {
            std::fprintf(stderr, "zur-seed-platform: cannot create the tools folder (errno %d)\n", err);
            return 1;
        }
        if (installProgram((built / program).string(), platform::platformPath(std::string("tools/") + name)) != 0)
            return 1;
    }
    return 0;
}

// The stand-in program of the clone scripts (tal_scripts\oracleclone), which they run from tools/. 0, or 1 after a
// message.
int installCloneStandIn()
{
    const std::string built =
        (std::filesystem::path(platform::moduleFileName()).parent_path() / "zur-oracle-clone").string();
    return installProgram(built, platform::platformPath("tools/zur-oracle-clone"));
}

// The minifilter driver's service and its parameters key, where the activity monitor keeps the tracked-file list;
// an existing registration is left alone. 0, or 1 after a message.
int registerMinifilter()
{
    const std::string program = platform::platformPath("tools/zur-minifilter");
    if (::access(program.c_str(), X_OK) != 0)
        return 0; // a build without it
    platform::ServiceConfig config;
    config.name = "TalvoroActivityMonitor";
    config.displayName = "Talvoro Activity Monitor";
    config.description = "Stand-in of the activity monitor's file-system minifilter driver";
    config.binaryPath = program + " serve";
    config.serviceType = platform::SERVICE_FILE_SYSTEM_DRIVER;
    platform::ServiceControlManager& manager = platform::serviceControlManager();
    uint32_t code = manager.openService(config.name) == 0 ? 0 : manager.createService(config);
    const std::wstring parameters = L"SYSTEM\\CurrentControlSet\\Services\\TalvoroActivityMonitor\\Parameters";
    if (code == 0)
        code = platform::registry().createKey(platform::RegistryRoot::LocalMachine, parameters);
    if (code != 0) {
        std::fprintf(stderr, "zur-seed-platform: cannot register the minifilter stand-in (error %u)\n", code);
        return 1;
    }
    return 0;
}

// What the agent reaches in C:\Windows\System32 by its whole path. 0, or 1 after a message.
int installSystemFiles()
{
    namespace fs = std::filesystem;
    const std::string system32 = platform::hostPath(platform::getWindowsDirectoryW() + L"\\System32");
    if (int err = platform::makeDirectories(system32, 0755)) {
        std::fprintf(stderr, "zur-seed-platform: cannot create %s (errno %d)\n", system32.c_str(), err);
        return 1;
    }
    const fs::path built = fs::path(platform::moduleFileName()).parent_path() / "zur-vssadmin";
    if (installProgram(built.string(), system32 + "/vssadmin.exe") != 0)
        return 1;
    // The library's presence is what loading it asks; its message table is the layer's (module_messages.h).
    if (int err = platform::writeFileAtomically(system32 + "/vsstrace.dll", "VSS trace library stand-in\n", 0644)) {
        std::fprintf(stderr, "zur-seed-platform: cannot write vsstrace.dll (errno %d)\n", err);
        return 1;
    }
    return 0;
}

// Drive C as the volume every host boots from, with a GUID of its own: what names files by volume (change tracking)
// needs it. A root whose volumes.xml already places C: keeps what it says. 0, or 1 after a message.
int describeSystemVolume()
{
    for (const std::string& element : platform::readVolumeElements())
        if (platform::volumeAttribute(element, "letter") == "C" || platform::volumeAttribute(element, "letter") == "c")
            return 0;
    GUID guid{};
    if (platform::coCreateGuid(guid) != 0 ||
        !platform::appendVolumeElement(" guid=\"" + platform::guidText(guid) + "\" letter=\"C\" folder=\"drives/C\"")) {
        std::fprintf(stderr, "zur-seed-platform: cannot describe drive C in volumes.xml\n");
        return 1;
    }
    return 0;
}

} // namespace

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

    // Keys every Windows host has, which programs read without expecting them to be missing.
    const std::wstring control = L"SYSTEM\\CurrentControlSet\\Control";
    for (const std::wstring& systemKey : {control + L"\\FileSystem", control + L"\\Session Manager\\kernel"}) {
        if (uint32_t code = registry.createKey(platform::RegistryRoot::LocalMachine, systemKey)) {
            std::fprintf(stderr, "zur-seed-platform: cannot write the registry (error %u)\n", code);
            return 1;
        }
    }
    const std::wstring kernel = control + L"\\Session Manager\\kernel";
    if (registry.queryValue(platform::RegistryRoot::LocalMachine, kernel, L"obcaseinsensitive", existing) != 0 &&
        registry.setValue(platform::RegistryRoot::LocalMachine, kernel, L"obcaseinsensitive", platform::REG_DWORD,
                          platform::registryDword(1)) != 0) {
        std::fprintf(stderr, "zur-seed-platform: cannot write the registry\n");
        return 1;
    }

    std::vector<std::wstring> folders = {platform::getWindowsDirectoryW()};
    for (const wchar_t* sub : {L"", L"\\config", L"\\log", L"\\tmpdata", L"\\upload", L"\\packages", L"\\tal_scripts"})
        folders.push_back(installDir + sub);
    for (const std::wstring& windowsFolder : folders) {
        std::string folder = platform::hostPath(windowsFolder);
        if (int err = platform::makeDirectories(folder, 0755)) {
            std::fprintf(stderr, "zur-seed-platform: cannot create %s (errno %d)\n", folder.c_str(), err);
            return 1;
        }
    }
    if (copyScripts(installDir) != 0 || installTools() != 0 || installSystemFiles() != 0 ||
        registerMinifilter() != 0 || describeSystemVolume() != 0)
        return 1;
    if (installCloneStandIn() != 0)
        return 1;
    std::printf("Installation folder: %s\n", platform::hostPath(installDir).c_str());
    return 0;
}
