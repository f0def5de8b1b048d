/*
 * Turns a writer's file list entry into plain strings and finds the volume that holds its files.
 * load reads the entry, lets correctFileSpec compare the file name with the disk when asked to,
 * and ends with findVolumeProp, which goes from path to mount point to volume GUID path. The
 * helpers above them work on exact names through the long path form, because ordinary Win32 path
 * handling would hide the differences that the correction looks for.
 */
#include "hostagents/zurozira/vss/vss_file_descriptor.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/environment.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"
#include "rux/common/utils/string_utils.h"

#include <vector>

namespace {

// The buffers that the lookup's system calls are given, in characters.
constexpr size_t kExpandedPathCapacity = 260;

// Call it straight after the failed system call. An error code of 0 is replaced by 1, because the
// HRESULT of 0 is S_OK and would report the failure as success; 1 gives 0x80070001.
int32_t hresultOfLastError()
{
    uint32_t error = platform::getLastError();
    return platform::hresultFromWin32(error == 0 ? 1 : error);
}

std::string joined(const std::string& folder, const std::string& name)
{
    // A folder that already ends in a backslash gets no second one: "C:\" and "a.mdf" give
    // "C:\a.mdf", as "C:\db" and "a.mdf" give "C:\db\a.mdf".
    if (folder.empty() || folder.back() == '\\')
        return folder + name;
    return folder + "\\" + name;
}

std::wstring longPathForm(const std::string& path)
{
    std::wstring wide = platform::fromUtf8(path);
    return wide.rfind(L"\\\\?\\", 0) == 0 ? wide : L"\\\\?\\" + wide;
}

enum class Existence { Exists, Missing, Unknown };

Existence fileExistence(const std::string& path)
{
    if (platform::getFileAttributesW(longPathForm(path)) != platform::INVALID_FILE_ATTRIBUTES)
        return Existence::Exists;
    SystemError error;
    // Only a not-found error proves that the file is missing. After any other error, such as
    // denied access, the answer is Unknown, and correctFileSpec then leaves the name alone.
    return error.isNotFound() ? Existence::Missing : Existence::Unknown;
}

std::string trimmedWhiteSpace(const std::string& text) { return trimSpace(text); }

// Names of the folder's entries that, without leading and trailing white space, equal the file spec in any letter case.
std::vector<std::string> entriesNamed(const std::string& folder, const std::string& spec)
{
    std::vector<std::string> names;
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(longPathForm(joined(folder, "*")), data, false);
    // A folder that cannot be listed gives no names, which the caller treats like a folder without
    // a match.
    if (search == platform::INVALID_HANDLE_VALUE)
        return names;
    do {
        std::string name = platform::toUtf8(data.name);
        // Only the name on disk is trimmed, not the spec: the spec "data.mdf" matches an entry
        // "Data.mdf " with a trailing blank. The entry is returned untrimmed, as it must be to
        // open the file.
        if (name != "." && name != ".." && equalsNoCase(trimmedWhiteSpace(name), spec))
            names.push_back(name);
    } while (platform::findNextFileW(search, data));
    platform::findClose(search);
    return names;
}

} // namespace

int32_t VssFileDescriptor::load(const std::shared_ptr<platform::VssWMFiledesc>& fileDesc, bool correctFileName)
{
    std::wstring pathName, spec, alternate;
    bool recursive = false;
    int32_t hr = fileDesc->getPath(pathName);
    if (hr < 0)
        return logComFailure("wMFileDesc->GetPath(&pathName)", hr);
    hr = fileDesc->getFilespec(spec);
    if (hr < 0)
        return logComFailure("wMFileDesc->GetFilespec(&spec)", hr);
    hr = fileDesc->getAlternateLocation(alternate);
    if (hr < 0)
        return logComFailure("wMFileDesc->GetAlternateLocation(&altLoc)", hr);
    hr = fileDesc->getRecursive(recursive);
    if (hr < 0)
        return logComFailure("wMFileDesc->GetRecursive(&this->isRecursive)", hr);
    // The fields are assigned after all four getters succeeded, so a failed getter leaves the
    // object as it was. A failed volume lookup further down comes too late for that: the entry's
    // texts are then already the new ones.
    path = vssText(pathName);
    fileSpec = vssText(spec);
    alternateLocation = vssText(alternate);
    isRecursive = recursive;

    // A pattern such as "*.ldf" names no single file, so there is nothing to look up on disk and
    // it stays as reported.
    if (correctFileName && fileSpec.find_first_of("?*") == std::string::npos)
        correctFileSpec();

    std::string volumePathName;
    return findVolumeProp(alternateLocation.empty() ? path : alternateLocation, volumePathName, volume);
}

// The SQL Server writer reports file names as the database knows them, which may differ from the name on disk by
// trailing blanks or a trailing dot. A name that exists, or that cannot be checked, is kept; otherwise the one
// entry of the folder that matches it is taken. Two or more matches are ambiguous and change nothing.
void VssFileDescriptor::correctFileSpec()
{
    // Unknown returns here too: a name is replaced only when it is certain that no such file
    // exists.
    if (fileExistence(joined(path, fileSpec)) != Existence::Missing)
        return;
    std::vector<std::string> candidates = entriesNamed(path, fileSpec);
    // Tried only when the folder scan found nothing: for the spec "log." the file "log" is looked
    // up under its exact name and becomes the one candidate if it exists.
    if (candidates.empty() && !fileSpec.empty() && fileSpec.back() == '.') {
        std::string shorter = fileSpec.substr(0, fileSpec.size() - 1);
        if (fileExistence(joined(path, shorter)) == Existence::Exists)
            candidates.push_back(shorter);
    }
    if (candidates.size() != 1)
        return;
    LOG_DEBUG("Corrected VSS filename '%s' to '%s'", fileSpec, candidates.front());
    fileSpec = candidates.front();
}

bool VssFileDescriptor::equals(const VssFileDescriptor& other) const
{
    // The texts are compared exactly, so two entries whose folders differ only in letter case
    // count as different.
    return volume == other.volume && path == other.path && fileSpec == other.fileSpec &&
           isRecursive == other.isRecursive;
}

int32_t VssFileDescriptor::findVolumeProp(const std::string& pathIn, std::string& volumePathName,
                                          std::string& volumeGuidPath)
{
    if (pathIn.empty())
        return platform::E_FAIL;
    std::wstring expanded;
    if (!platform::expandEnvironmentStrings(platform::fromUtf8(pathIn), kExpandedPathCapacity, expanded)) {
        SystemError error;
        LOG_WARN("VssFileDescriptor::findVolumeProp: Validate volume mountpoint %s, couldnt expand environment "
                 "strings: %s",
                 pathIn, error);
        return hresultOfLastError();
    }
    // The empty test comes first because back() on an empty string is undefined. "C:\data" goes on
    // as "C:\data\", and a path that already ends in a backslash stays as it is.
    if (expanded.empty() || expanded.back() != L'\\')
        expanded += L'\\';

    std::wstring mountPoint;
    if (!platform::getVolumePathNameW(expanded, mountPoint)) {
        SystemError error;
        LOG_WARN("VssFileDescriptor::findVolumeProp: GetVolumePathName failed for the volume %s: %s",
                 platform::toUtf8(expanded), error);
        return hresultOfLastError();
    }
    // The drive type is asked of the mount point, not of the path, so a folder below a mounted
    // volume is judged by that volume and not by the drive letter it starts with.
    if (platform::getDriveTypeW(mountPoint) != platform::DRIVE_FIXED) {
        if (mountPoint.rfind(L"\\\\", 0) == 0)
            LOG_INFO("VssFileDescriptor::findVolumeProp: Volume %s is an SMB share", pathIn);
        else
            LOG_WARN("VssFileDescriptor::findVolumeProp: Volume %s is not a fixed disk drive", pathIn);
        return platform::E_FAIL;
    }
    std::wstring firstGuidPath;
    if (!platform::getVolumeNameForVolumeMountPointW(mountPoint, firstGuidPath)) {
        SystemError error;
        LOG_WARN("VssFileDescriptor::findVolumeProp: GetVolumeNameForVolumeMountPoint failed for volume %s: %s",
                 platform::toUtf8(mountPoint), error);
        return hresultOfLastError();
    }
    std::wstring guidPath;
    // Asked a second time with the name just obtained: the first answer can in rare cases be an
    // alias, while this one is the volume's unique name, so that equal volumes compare as equal
    // texts.
    if (!platform::getVolumeNameForVolumeMountPointW(firstGuidPath, guidPath)) {
        SystemError error;
        LOG_WARN("VssFileDescriptor::findVolumeProp: GetVolumeNameForVolumeMountPoint failed for volume %s(%s): %s",
                 pathIn, platform::toUtf8(firstGuidPath), error);
        return hresultOfLastError();
    }
    // Both results are written only after the last lookup succeeded; on failure the caller's
    // strings keep their former values.
    volumePathName = platform::toUtf8(mountPoint);
    volumeGuidPath = platform::toUtf8(guidPath);
    return 0;
}
