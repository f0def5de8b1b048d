/*
 * Answers with fixed C: paths, and for the temporary folder also prepares the real folder behind
 * the path. That preparation runs in a set order: make the parents, make the folder, check what is
 * really there, and only then correct its mode.
 */
#include "hostagents/platform/system_folders.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const wchar_t* kTempFolder = L"C:\\Windows\\Temp";

// mkdir -p for the folders above the temporary folder (ordinary modes: they are the system's).
bool makeParents(const std::string& path)
{
    // Climbs until a parent exists, then makes the missing ones on the way back: for "/r/a/b" it
    // makes sure of "/r" before making "/r/a", and leaves "b" to the caller.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string parent = path.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!makeParents(parent))
        return false;
    // EEXIST counts as success because another process may make the folder between the stat and
    // the mkdir.
    return ::mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST;
}

} // namespace

std::wstring getWindowsDirectoryW() { return L"C:\\Windows"; }

bool getTempPathW(std::wstring& path)
{
    if (auto fault = injectedFault("GetTempPathW")) {
        setLastError(*fault);
        return false;
    }
    const std::string host = hostPath(std::wstring(kTempFolder));
    if (!makeParents(host)) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (::mkdir(host.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastErrorFromErrno(errno);
        return false;
    }
    struct stat st {};
    // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test below; stat would
    // follow it.
    if (::lstat(host.c_str(), &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // An existing folder may carry other bits, and the umask can cut mkdir's mode. A folder found
    // at 01777, for example, is set to 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(host.c_str(), 0700) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    path = std::wstring(kTempFolder) + L"\\";
    return true;
}

bool getCommonAppDataFolder(std::wstring& path)
{
    if (auto fault = injectedFault("SHGetFolderPathW")) {
        setLastError(*fault);
        return false;
    }
    path = L"C:\\ProgramData";
    return true;
}

} // namespace platform
