/*
 * Creates and removes the folders that volumes are mounted on, and tells which of them are reparse
 * points. The tag lookup underlies the mount point test, which in turn keeps the upward removal
 * from deleting a folder that still carries a mount. Paths are stripped of a trailing backslash
 * before a folder itself is examined, but given one where Windows is asked for the volume behind
 * it. Creation reports 0 or a failure code, with an existing folder counted as success, so it can
 * be repeated.
 */
#include "hostagents/zurozira/disk/mount_point_folders.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"

#include <vector>

namespace {

// Removes one backslash at most, so "C:\" becomes "C:".
std::string withoutTrailingBackslash(std::string path)
{
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

bool exists(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status, true);
}

bool isLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// CreateDirectoryW of one folder; an existing one is no failure.
int createOneFolder(const std::wstring& folder, const std::wstring& whole)
{
    if (platform::createDirectoryW(folder))
        return 0;
    SystemError error;
    if (error.code() == static_cast<int32_t>(platform::ERROR_ALREADY_EXISTS))
        return 0;
    LOG_WARN("createDirectoryRecursive - failed to create mountpoint %W. Error: %s\n", whole, error);
    return platform::hresultFromWin32(static_cast<uint32_t>(error.code()));
}

} // namespace

// A folder that cannot be listed counts as not empty, which keeps deleteDirectoryRecursive away
// from it.
bool isEmptyFolder(const std::string& path)
{
    std::vector<platform::FolderEntry> entries;
    return platform::files().listFolder(path, entries) && entries.empty();
}

// The attributes only say that a reparse point is there; its tag comes from the directory search.
// The result is 0 for an ordinary folder, a missing path or a failed search.
uint32_t reparseTagOf(const std::string& path)
{
    std::wstring wide = toWString(path);
    uint32_t attributes = platform::getFileAttributesW(wide);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES || !(attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(wide, data, false);
    if (search == platform::INVALID_HANDLE_VALUE)
        return 0;
    platform::findClose(search);
    return data.reparseTag;
}

bool isMountPointReparse(const std::string& path)
{
    return reparseTagOf(withoutTrailingBackslash(path)) == platform::IO_REPARSE_TAG_MOUNT_POINT;
}

bool isStaleMountPoint(const std::string& path)
{
    std::string folder = withoutTrailingBackslash(path);
    std::wstring wide = toWString(folder);
    uint32_t attributes = platform::getFileAttributesW(wide);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES || !(attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // Reparse data that reads as a symbolic link or mount point settles the matter as not stale.
    // Otherwise the volume name decides.
    platform::HANDLE handle = platform::openReparsePoint(wide);
    if (handle != platform::INVALID_HANDLE_VALUE) {
        uint32_t tag = 0;
        std::wstring target;
        bool read = platform::readReparseTarget(handle, tag, target);
        platform::closeHandle(handle);
        if (read && (tag == platform::IO_REPARSE_TAG_SYMLINK || tag == platform::IO_REPARSE_TAG_MOUNT_POINT))
            return false;
    }
    std::wstring volumeName;
    if (!platform::getVolumeNameForVolumeMountPointW(toWString(folder + "\\"), volumeName)) {
        SystemError error;
        LOG_WARN("isStaleMountPoint - GetVolumeNameForVolumeMountPoint for %s failed: %s\n", path, error);
        return false;
    }
    // The lookup requires a trailing backslash. The mount point is stale when the volume name it
    // yields can no longer be resolved itself.
    if (volumeName.empty() || volumeName.back() != L'\\')
        volumeName += L'\\';
    std::wstring again;
    return !platform::getVolumeNameForVolumeMountPointW(volumeName, again);
}

// An empty path fails, and a bare drive such as "C", "C:" or "C:\" succeeds with nothing to
// create.
int createDirectoryRecursive(const std::wstring& path)
{
    if (path.empty())
        return platform::E_FAIL;
    bool driveOnly = isLetter(path[0]) && (path.size() == 1 || (path[1] == L':' && path.size() == 2) ||
                                           (path.size() == 3 && path[1] == L':' && path[2] == L'\\'));
    if (driveOnly)
        return 0;
    for (size_t i = 3; i < path.size(); ++i) {
        if (path[i] != L'\\')
            continue;
        if (int result = createOneFolder(path.substr(0, i + 1), path))
            return result;
    }
    std::wstring whole = path.back() == L'\\' ? path : path + L"\\";
    return createOneFolder(whole, path);
}

// Removes the folder and then each parent that is left empty. If C:\mnt\job\1 is already gone, the
// walk starts at C:\mnt\job, climbing one level only.
int deleteDirectoryRecursive(const std::string& path)
{
    std::string folder = withoutTrailingBackslash(path);
    if (!exists(folder)) {
        size_t cut = folder.rfind('\\');
        if (cut == std::string::npos)
            return 0;
        folder.resize(cut);
        if (folder.size() < 3)
            return 0;
    }
    for (;;) {
        // An empty mounted volume also lists as empty, so the tag is checked too. Stopping at such
        // a folder, or at one with content, is success.
        size_t cut = folder.rfind('\\');
        if (cut == std::string::npos || !isEmptyFolder(folder) || isMountPointReparse(folder))
            return 0;
        if (!platform::removeDirectoryW(toWString(folder))) {
            LOG_INFO("deleteDirectoryRecursive - rmdir failed error %d\n", -1);
            return -1;
        }
        folder.resize(cut);
        // A drive ("C:") is never removed.
        if (folder.size() < 3)
            return 0;
    }
}
