/*
 * Removes a drive letter or a folder mount point by clearing the matching attribute of a volume's
 * element in volumes.xml. A folder that no element names is looked up on the host, and its mark is
 * removed if it has one. Failures return false with the last error set through failWith.
 */
#include "hostagents/platform/volume_mount_point_removal.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/folder_mount_points.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <cctype>
#include <strings.h>
#include <sys/stat.h>

namespace platform {

namespace {

bool failWith(uint32_t code)
{
    setLastError(code);
    return false;
}

// Keeps at least one character, so a lone separator survives; "C:\Data\" becomes "C:\Data" and
// "C:\" becomes "C:".
std::string withoutTrailingSlash(std::string text)
{
    while (text.size() > 1 && (text.back() == '\\' || text.back() == '/'))
        text.pop_back();
    return text;
}

} // namespace

bool deleteVolumeMountPointW(const std::wstring& mountPoint)
{
    if (auto fault = injectedFault("DeleteVolumeMountPointW"))
        return failWith(*fault);
    if (mountPoint.empty() || (mountPoint.back() != L'\\' && mountPoint.back() != L'/'))
        return failWith(ERROR_INVALID_NAME);
    const std::string bare = withoutTrailingSlash(toUtf8(mountPoint));
    // The separator is already stripped, so a drive root is exactly two characters, such as "E:".
    const bool driveRoot = bare.size() == 2 && bare[1] == ':' && std::isalpha(static_cast<unsigned char>(bare[0]));
    for (const std::string& element : readVolumeElements()) {
        const std::string guid = volumeAttribute(element, "guid");
        if (guid.empty())
            continue;
        if (driveRoot) {
            std::string letter = volumeAttribute(element, "letter");
            // Returns at the first volume holding the letter, in either case. failWith yields
            // false, so the expression both sets the error and gives the result when the write
            // fails.
            if (letter.size() == 1 && std::toupper(static_cast<unsigned char>(letter[0])) ==
                                          std::toupper(static_cast<unsigned char>(bare[0])))
                return setVolumeAttribute(guid, "letter", "") || failWith(ERROR_WRITE_FAULT);
            // A drive root can match only a letter, so the folder comparison below is skipped for
            // it.
            continue;
        }
        std::string folder = withoutTrailingSlash(volumeAttributeText(element, "mountpoint"));
        if (!folder.empty() && ::strcasecmp(folder.c_str(), bare.c_str()) == 0)
            return setVolumeAttribute(guid, "mountpoint", "") || failWith(ERROR_WRITE_FAULT);
    }
    if (driveRoot)
        return failWith(ERROR_FILE_NOT_FOUND);
    std::string host = hostPath(mountPoint);
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    std::wstring marked;
    if (!host.empty() && folderMountMark(host, marked))
        return deleteFolderMountPoint(fromUtf8(bare));
    struct stat st {};
    // Reached when the folder carries no mark: one that exists is reported as not being a mount
    // point, and one that does not as not found.
    return failWith(!host.empty() && ::stat(host.c_str(), &st) == 0 ? ERROR_NOT_A_REPARSE_POINT : ERROR_FILE_NOT_FOUND);
}

} // namespace platform
