/*
 * Turns one registry value into a set of folder paths, kept as UTF-8 strings in a single shared
 * object. initFromRegistry has to run before tmpDataPath, which builds on the tmpDataDir it fills
 * in. Paths are widened for the path helpers and for creating folders, and tmpDataPath converts
 * its result back to UTF-8.
 */
#include "hostagents/zurozira/core/installation_paths.h"

#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <mutex>

InstallationPaths* InstallationPaths::instance()
{
    // Never freed: threads still running at exit may read it.
    static InstallationPaths* paths = new InstallationPaths();
    return paths;
}

int InstallationPaths::initFromRegistry()
{
    std::string dir;
    platform::RegistryValueData value;
    uint32_t code =
        platform::registry().queryValue(platform::RegistryRoot::LocalMachine, kRegistryKey, kRegistryValue, value);
    if (code == 0) {
        if (value.type == platform::REG_SZ || value.type == platform::REG_EXPAND_SZ) {
            std::wstring text = platform::fromUtf16Le(value.data);
            // The stored NUL ends the text; an installer that stored none loses no character of the path.
            size_t nul = text.find(L'\0');
            if (nul != std::wstring::npos)
                text.resize(nul);
            dir = platform::toUtf8(text);
        } else {
            LOG_WARN("InstallationPaths::initFromRegistry - value %s is of type %u, not a string; using %s",
                     kRegistryValue, value.type, kDefaultInstallDir);
        }
    }
    // Still empty after a failed query, a value of another type, or text that is empty or starts
    // with a NUL; without the default, the derived paths would begin with a bare backslash.
    if (dir.empty())
        dir = kDefaultInstallDir;

    installDir = dir;
    installDirSecond = dir;
    installDirThird = dir;
    configDir = dir + "\\" + "config";
    logDir = dir + "\\" + "log";
    tmpDataDir = dir + "\\" + "tmpdata";
    uploadDir = dir + "\\upload";
    packagesDir = dir + "\\packages";
    logFilePath = logDir + "\\" + "ZurOzira.log";

    std::wstring tmp = platform::fromUtf8(tmpDataDir);
    if (!isDriveRoot(tmp))
        createDirectoryW(tmp); // an existing folder is fine; a missing one shows when a job uses it
    return 0;
}

std::string InstallationPaths::tmpDataPath(const std::string& name)
{
    std::wstring path = collapseSeparators(platform::fromUtf8(tmpDataDir));
    // An empty name yields the tmpdata folder itself, and front() below needs at least one
    // character.
    if (!name.empty()) {
        std::wstring wideName = platform::fromUtf8(name);
        bool endsWithSeparator = !path.empty() && (path.back() == L'\\' || path.back() == L'/');
        bool nameStartsWithSeparator = wideName.front() == L'\\' || wideName.front() == L'/';
        // Adds a backslash only when neither side brings one: "job1" under "C:\X\tmpdata" becomes
        // "C:\X\tmpdata\job1".
        if (!endsWithSeparator && !nameStartsWithSeparator)
            path += L'\\';
        path = collapseSeparators(path + wideName);
    }
    createDirectories(path, 0755);
    return platform::toUtf8(path);
}
