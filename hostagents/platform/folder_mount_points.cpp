/*
 * Keeps a volume's mount on a folder as one extended attribute whose value is the volume's GUID
 * path in UTF-8. Setting checks in a fixed order (path, folder type, mark or entries, volume) and
 * writes only when all of them pass; deleting just removes the attribute. Both reach the folder
 * through a PathAt and change the attribute without following a final link. No mount is held in
 * memory: the attribute itself is the record.
 */
#include "hostagents/platform/folder_mount_points.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace platform {

namespace {

constexpr const char* kMountPointXattr = "user.zurozira.mount_point";
// A GUID path is short; anything longer in the mark is not one.
constexpr size_t kMaxMarkSize = 128;

// "{GUID}" of "\\?\Volume{GUID}\", in upper case; empty for any other text.
std::wstring guidOf(const std::wstring& volumeName)
{
    static const std::wstring prefix = L"\\\\?\\VOLUME{";
    std::wstring upper = upperAscii(volumeName);
    if (!upper.empty() && upper.back() == L'\\')
        upper.pop_back();
    if (upper.size() <= prefix.size() || upper.compare(0, prefix.size(), prefix) != 0 || upper.back() != L'}')
        return {};
    // Starting one character before the prefix's end keeps the opening brace, so "\\?\Volume{ab}\"
    // gives "{AB}".
    return upper.substr(prefix.size() - 1);
}

bool isEmptyFolder(const PathAt& folder)
{
    DIR* dir = openListing(folder);
    // A folder that cannot be listed counts as not empty, so setFolderMountPoint refuses it with
    // ERROR_DIR_NOT_EMPTY instead of marking it.
    if (!dir)
        return false;
    bool empty = true;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

} // namespace

bool isKnownVolumeName(const std::wstring& volumeName)
{
    std::wstring guid = guidOf(volumeName);
    if (guid.empty())
        return false;
    for (const std::string& element : readVolumeElements()) {
        std::string recorded = volumeAttribute(element, "guid");
        if (recorded.empty())
            continue;
        // guidOf returns its GUID in braces, so one recorded without them gets them here before
        // the two are compared.
        std::wstring braced = fromUtf8(recorded.front() == '{' ? recorded : "{" + recorded + "}");
        if (upperAscii(braced) == guid)
            return true;
    }
    return false;
}

bool folderMountMark(const std::string& hostFolder, std::wstring& volumeName)
{
    char buffer[kMaxMarkSize];
    // A value longer than the buffer makes getxattr fail, and so counts as no mark, as an empty
    // value does. The value has no terminating zero, so n alone gives its length.
    ssize_t n = ::getxattr(hostFolder.c_str(), kMountPointXattr, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    volumeName = fromUtf8(std::string(buffer, static_cast<size_t>(n)));
    return true;
}

bool setFolderMountPoint(const std::wstring& folder, const std::wstring& volumeName)
{
    if (failsByFault("SetFolderMountPoint"))
        return false;
    std::string host = fileCallPath(folder);
    if (host.empty())
        return false;
    const PathAt at(host);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW looks at the name itself, so a link to a folder is refused below with
    // ERROR_DIRECTORY.
    if (!at.reached() || ::fstatat(at.at(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failWith(setLastErrorFromErrno(errno));
    if (!S_ISDIR(st.st_mode))
        return failWith(ERROR_DIRECTORY);
    std::wstring existing;
    if (folderMountMark(at.path(), existing) || !isEmptyFolder(at))
        return failWith(ERROR_DIR_NOT_EMPTY);
    if (!isKnownVolumeName(volumeName))
        return failWith(ERROR_INVALID_PARAMETER);
    std::wstring name = volumeName;
    // back() needs a text that is not empty, which isKnownVolumeName has ensured by refusing an
    // empty one. The stored mark keeps the caller's letter case and ends in a backslash.
    if (name.back() != L'\\')
        name += L'\\';
    std::string mark = toUtf8(name);
    if (::lsetxattr(at.path(), kMountPointXattr, mark.data(), mark.size(), 0) != 0)
        return failWith(setLastErrorFromErrno(errno));
    return true;
}

bool deleteFolderMountPoint(const std::wstring& folder)
{
    if (failsByFault("DeleteFolderMountPoint"))
        return false;
    std::string host = fileCallPath(folder);
    if (host.empty())
        return false;
    const PathAt at(host);
    if (at.reached() && ::lremovexattr(at.path(), kMountPointXattr) == 0)
        return true;
    // lremovexattr reports a missing attribute as ENODATA, which is how a folder without a mark is
    // told from a failed call.
    if (errno == ENODATA)
        return failWith(ERROR_NOT_A_REPARSE_POINT);
    return failWith(setLastErrorFromErrno(errno));
}

} // namespace platform
