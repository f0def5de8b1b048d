// The questions about files that the handlers' copy steps ask: which files the applications keep on a mount point,
// and how much room a file specification takes on disk.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kFileSystemType = "FileSystem";
constexpr const char* kSystemStateType = "SystemState";

// What the file itself occupies; nothing when it cannot be measured.
uint64_t allocatedSize(const std::wstring& path)
{
    uint32_t high = 0;
    const uint32_t low = platform::getCompressedFileSizeW(path, &high);
    // 0xFFFFFFFF can also be the true low half, as for a file of 8589934591 bytes (high 1), so the
    // value alone does not prove a failure: the last error has to be set as well.
    if (low == platform::INVALID_FILE_SIZE && platform::getLastError() != 0)
        return 0;
    // Widened before the shift, since a 32-bit value cannot be shifted by 32: high 1 and low 4096
    // give 4294971392.
    return (static_cast<uint64_t>(high) << 32) | low;
}

bool isDotEntry(const std::wstring& name) { return name == L"." || name == L".."; }

// A link, a folder mount point or a special file: never followed (a link to a parent folder would have no end)
// and never counted, as it holds no data of its own here.
bool isReparsePoint(const platform::FindData& entry)
{
    return (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isFolder(const platform::FindData& entry)
{
    return (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Calls the visitor for each entry of the folder whose name matches the pattern, "." and ".." left out.
template <typename Visit>
void forEachEntry(const std::wstring& folder, const std::wstring& pattern, Visit visit)
{
    platform::FindData entry;
    platform::HANDLE search = platform::findFirstFileExW(folder + L"\\" + pattern, entry, false);
    // A folder that cannot be searched and one without a match look the same here: the visitor is
    // not called and the caller's sum stays as it was.
    if (search == platform::INVALID_HANDLE_VALUE)
        return;
    do {
        if (!isDotEntry(entry.name))
            visit(entry);
    } while (platform::findNextFileW(search, entry));
    platform::findClose(search);
}

// Adds up the files of the folder and, by calling itself, those of its subfolders. What cannot be
// listed or measured adds 0, so one unreadable subfolder does not end the walk.
uint64_t folderSize(const std::wstring& folder)
{
    uint64_t total = 0;
    forEachEntry(folder, L"*", [&](const platform::FindData& entry) {
        if (isReparsePoint(entry))
            return;
        const std::wstring path = folder + L"\\" + entry.name;
        total += isFolder(entry) ? folderSize(path) : allocatedSize(path);
    });
    return total;
}

} // namespace

// The last path part decides: with a * or ? in it the folder is searched, without one the path is
// measured as a single file. D:\data\*.mdf splits into the folder D:\data and the pattern *.mdf.
uint64_t getFileSpecSize(const std::wstring& fileSpec)
{
    const size_t separator = fileSpec.find_last_of(L'\\');
    const std::wstring last = separator == std::wstring::npos ? fileSpec : fileSpec.substr(separator + 1);
    if (last.find_first_of(L"*?") == std::wstring::npos)
        return allocatedSize(fileSpec);
    // A bare pattern such as *.log names no folder to search.
    if (separator == std::wstring::npos)
        return 0;
    const std::wstring folder = fileSpec.substr(0, separator);
    uint64_t total = 0;
    forEachEntry(folder, last, [&](const platform::FindData& entry) {
        // The system's search also matches short 8.3 names, so *.htm can return page.html; the
        // second match, against the long name, drops such entries.
        if (isReparsePoint(entry) || !platform::wildcardMatch(entry.name, last, false))
            return;
        const std::wstring path = folder + L"\\" + entry.name;
        // A matching subfolder counts with its whole content, so a specification ending in \*
        // covers the tree below the folder.
        total += isFolder(entry) ? folderSize(path) : allocatedSize(path);
    });
    return total;
}

bool VssBackupHandler::getApplicationFilesOnVolume(const std::string& mountPoint, const ApplicationList& applications,
                                                   std::vector<std::string>& files, bool resolve)
{
    files.clear();
    bool applicationVolume = true;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application)
            continue;
        // A file system's own volume is copied whole; with the system state every volume is.
        if ((application->getType() == kFileSystemType && equalsNoCase(application->getName(), mountPoint)) ||
            application->getType() == kSystemStateType)
            applicationVolume = false;
    }
    // The lists are gathered even when the answer is already false, so a caller has to look at
    // both the answer and the list. A file named by two services appears twice.
    for (const std::shared_ptr<AppService>& appService : appServices) {
        std::vector<std::string> listed = appService->getFileListForApplications(applications, mountPoint, resolve);
        files.insert(files.end(), listed.begin(), listed.end());
    }
    return applicationVolume;
}

// Adds the size and the reserved size of the live volumes to the job's statistics, from the
// applications' file lists where these apply, else from the disk's own figures. Returns 1 at the
// first failure; what was added before it stays added.
int VssBackupHandler::recordLiveVolumeSizes(const char* step, const char* listStep, bool resolve)
{
    const ApplicationList applications = service->getApplications();
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        if (!volumeSet)
            continue;
        std::vector<std::string> mountPoints;
        volumeSet->getLiveMountPoints(mountPoints);
        for (size_t index = 0; index < mountPoints.size(); ++index) {
            const std::string& mountPoint = mountPoints[index];
            if (mountPoint.empty()) {
                LOG_INFO("%s: Empty mountpoint at %d\n", std::string(step), static_cast<int>(index));
                return 1;
            }
            std::vector<std::string> files;
            const bool listed = getApplicationFilesOnVolume(mountPoint, applications, files, resolve);
            LOG_DEBUG("%s: Volume %s, list is %s\n", std::string(listStep), mountPoint,
                      files.empty() ? "empty" : "not empty");
            if (listed && !files.empty()) {
                for (const std::string& file : files) {
                    const uint64_t size = getFileSpecSize(platform::fromUtf8(file));
                    // A listed file has no free space of its own to reserve, so both statistics
                    // grow by the same amount.
                    service->addStatistic(BackupService::kStatApplicationSize, size);
                    service->addStatistic(BackupService::kStatApplicationReservedSize, size);
                }
                continue;
            }
            uint64_t total = 0;
            uint64_t free = 0;
            if (!getDiskFreeSpace(platform::fromUtf8(mountPoint), total, free)) {
                LOG_INFO("%s: Failed to get disk space for %s\n", std::string(step), mountPoint);
                return 1;
            }
            // A whole volume counts its used bytes as the size and its capacity as reserved: 100
            // GB with 30 GB free adds 70 GB and 100 GB.
            service->addStatistic(BackupService::kStatApplicationSize, total - free);
            service->addStatistic(BackupService::kStatApplicationReservedSize, total);
        }
    }
    return 0;
}
