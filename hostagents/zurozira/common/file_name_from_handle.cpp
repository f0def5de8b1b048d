/*
 * Turns an open file handle into a volume-GUID path. The looked-up system functions sit in one
 * table behind a mutex, and callers work on a copy of it. getFileNameFromHandle fills the table
 * and lets GetFinalPathNameByHandleW answer when it was found. Otherwise it takes the file's
 * object name and walks the fixed volumes, from the drive roots through their mount points, until
 * one volume's device name starts that object name. getVolumeNtDeviceName supplies the device
 * names but does not fill the table, so InitFileWrappers has to succeed before it is called
 * directly.
 */
#include "hostagents/zurozira/common/file_name_from_handle.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/loaded_modules.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kDriveListLength = 300;
constexpr uint32_t kFileNameNormalizedVolumeGuid = 0x1;
using platform::kShareAll;

struct FileWrappers {
    // Means that both modules were found, not that each function was, so users still test the
    // pointers they need.
    bool filled = false;
    platform::GetFinalPathNameByHandleWFn getFinalPathNameByHandle = nullptr;
    platform::RtlNtStatusToDosErrorFn ntStatusToDosError = nullptr;
    platform::NtQueryObjectFn ntQueryObject = nullptr;
};

std::mutex wrappersMutex;
FileWrappers wrappers; // written only under the mutex, before `filled` is set

// A copy of the table taken under the mutex, so no caller sees it half filled.
FileWrappers currentWrappers()
{
    std::lock_guard<std::mutex> lock(wrappersMutex);
    return wrappers;
}

// Gives the 0 that means failure to callers of getFileNameFromHandle, with the reason in the
// thread's last error.
uint32_t fail(uint32_t code)
{
    platform::setLastError(code);
    return 0;
}

} // namespace

uint32_t InitFileWrappers()
{
    std::lock_guard<std::mutex> lock(wrappersMutex);
    if (wrappers.filled)
        return 0;
    wrappers = FileWrappers();
    platform::ModuleHandle ntdll = platform::getModuleHandleW(L"ntdll.dll");
    if (!ntdll) {
        platform::ErrorPreserver keep;
        LOG_WARN("InitFileWrappers() - Failed to load NTDLL module.\n");
        return platform::getLastError();
    }
    platform::ModuleHandle kernel32 = platform::getModuleHandleW(L"kernel32.dll");
    if (!kernel32) {
        platform::ErrorPreserver keep;
        LOG_WARN("InitFileWrappers() - Failed to load kernel32 module.\n");
        return platform::getLastError();
    }
    wrappers.getFinalPathNameByHandle = reinterpret_cast<platform::GetFinalPathNameByHandleWFn>(
        platform::getProcAddress(kernel32, "GetFinalPathNameByHandleW"));
    wrappers.ntStatusToDosError =
        reinterpret_cast<platform::RtlNtStatusToDosErrorFn>(platform::getProcAddress(ntdll, "RtlNtStatusToDosError"));
    wrappers.ntQueryObject =
        reinterpret_cast<platform::NtQueryObjectFn>(platform::getProcAddress(ntdll, "NtQueryObject"));
    wrappers.filled = true;
    return 0;
}

void resetFileWrappersForTesting()
{
    std::lock_guard<std::mutex> lock(wrappersMutex);
    wrappers = FileWrappers();
}

bool getVolumeNtDeviceName(const std::wstring& volumeGuidPath, std::wstring& deviceName)
{
    FileWrappers table = currentWrappers();
    if (!table.ntQueryObject || !table.ntStatusToDosError) {
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    // With its trailing backslash the name would open the volume's root directory; without it, the
    // volume device itself, whose object name has no trailing backslash and can serve as a prefix.
    std::wstring volume = volumeGuidPath;
    if (!volume.empty() && volume.back() == L'\\')
        volume.pop_back();
    // Access 0 is enough to query the name and asks for no right to read the volume.
    platform::HANDLE handle = platform::createFileW(volume, 0, kShareAll, platform::OPEN_EXISTING, 0);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        uint32_t error = platform::getLastError();
        LOG_WARN("Failed to open volume %ls: %u\n", volume, error);
        platform::setLastError(error);
        return false;
    }
    std::wstring name;
    uint32_t status = table.ntQueryObject(handle, platform::kObjectNameInformation, name);
    platform::closeHandle(handle);
    if (status != platform::STATUS_SUCCESS) {
        platform::setLastError(table.ntStatusToDosError(status));
        return false;
    }
    deviceName = name;
    return true;
}

uint32_t getFileNameFromHandle(platform::HANDLE file, wchar_t* buffer)
{
    // The result is not needed here: a failed lookup leaves `filled` false, which the test below
    // reports as ERROR_INVALID_PARAMETER.
    InitFileWrappers();
    FileWrappers table = currentWrappers();
    if (!table.filled)
        return fail(platform::ERROR_INVALID_PARAMETER);
    if (table.getFinalPathNameByHandle)
        return table.getFinalPathNameByHandle(file, buffer, kFileNameBufferLength, kFileNameNormalizedVolumeGuid);
    if (!table.ntQueryObject || !table.ntStatusToDosError)
        return fail(platform::ERROR_INVALID_PARAMETER);

    std::wstring objectName;
    uint32_t status = table.ntQueryObject(file, platform::kObjectNameInformation, objectName);
    if (status != platform::STATUS_SUCCESS)
        return fail(table.ntStatusToDosError(status));

    // The extra zeroed element keeps the list terminated even when the call uses the full length
    // it is given.
    wchar_t drives[kDriveListLength + 1] = {};
    uint32_t length = platform::getLogicalDriveStringsW(kDriveListLength, drives);
    if (length == 0) {
        uint32_t error = platform::getLastError();
        LOG_WARN("GetLogicalDriveStrings failed: %u\n", error);
        return fail(error);
    }
    if (length > kDriveListLength) {
        LOG_WARN("GetLogicalDriveStrings failed: buffer not large enough\n");
        return fail(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    std::deque<std::wstring> candidates;
    for (const wchar_t* root = drives; *root; root += std::wcslen(root) + 1)
        if (platform::getDriveTypeW(root) == platform::DRIVE_FIXED)
            candidates.emplace_back(root);

    // Works as a queue: drive roots are tried first, then the folders where further volumes are
    // mounted, which are appended below.
    while (!candidates.empty()) {
        std::wstring candidate = candidates.front();
        candidates.pop_front();
        std::wstring volumeName, uniqueName;
        // The first call names the volume mounted at the candidate. One volume can have several
        // such names, so the name is passed in again to get the unique one used in the result.
        if (!platform::getVolumeNameForVolumeMountPointW(candidate, volumeName) ||
            !platform::getVolumeNameForVolumeMountPointW(volumeName, uniqueName)) {
            LOG_WARN("QelGetVolumeNameForVolumeMountPoint(%ls) failed: %u\n", candidate, platform::getLastError());
            continue;
        }
        std::wstring deviceName;
        // Unlike a candidate without a volume name, which is skipped, a volume whose device name
        // cannot be read ends the whole search, with that error kept across the logging.
        if (!getVolumeNtDeviceName(uniqueName, deviceName)) {
            platform::ErrorPreserver keep;
            LOG_WARN("GetDeviceName(%ls) failed: %u\n", uniqueName, platform::getLastError());
            return 0;
        }
        // The backslash test stops a match on part of a number: \Device\HarddiskVolume1 also
        // starts \Device\HarddiskVolume12\a.txt, but the next character there is 2.
        if (objectName.size() > deviceName.size() && objectName.compare(0, deviceName.size(), deviceName) == 0 &&
            objectName[deviceName.size()] == L'\\') {
            // The unique name already ends in a backslash, so the one after the device name is
            // dropped.
            std::wstring path = uniqueName + objectName.substr(deviceName.size() + 1);
            // A path of 259 characters just fits with its NUL; one of 260 returns 261.
            if (path.size() + 1 > kFileNameBufferLength)
                return static_cast<uint32_t>(path.size() + 1);
            std::copy(path.begin(), path.end(), buffer);
            buffer[path.size()] = L'\0';
            return static_cast<uint32_t>(path.size());
        }
        std::vector<std::wstring> mountPoints;
        if (!platform::findVolumeMountPoints(uniqueName, mountPoints)) {
            uint32_t error = platform::getLastError();
            // A device that is not ready, or a volume without mount points, only adds no
            // candidates; other errors end the search.
            if (error == platform::ERROR_NOT_READY) {
                LOG_WARN("FindFirstVolumeMountPoint(%ls) failed: The device is not ready\n", uniqueName);
            } else if (error != platform::ERROR_NO_MORE_FILES) {
                LOG_WARN("FindFirstVolumeMountPoint(%ls) failed: %u\n", uniqueName, error);
                return fail(platform::ERROR_PATH_NOT_FOUND);
            }
        }
        for (const std::wstring& mountPoint : mountPoints) {
            std::wstring folder = candidate + mountPoint;
            if (platform::getDriveTypeW(folder) == platform::DRIVE_FIXED)
                candidates.push_back(folder);
        }
    }
    return fail(platform::ERROR_PATH_NOT_FOUND);
}
