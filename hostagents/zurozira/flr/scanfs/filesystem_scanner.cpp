#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/processor_count.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/volume_descriptor.h"
#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/index_file_format.h"
#include "hostagents/zurozira/flr/scanfs/folder_listing_pool.h"
#include "rux/common/utils/encoding.h"

#include <deque>

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Two path components with one backslash between them, added only where neither side brings a separator.
std::wstring joinComponents(const std::wstring& left, const std::wstring& right)
{
    if (left.empty() || right.empty() || isSeparator(left.back()) || isSeparator(right.front()))
        return left + right;
    return left + L'\\' + right;
}

FilesystemScanner::Entry entryOf(const platform::FindData& data)
{
    FilesystemScanner::Entry entry;
    entry.creationTime = indexTimeFromFileTime(data.creationTime);
    entry.modificationTime = indexTimeFromFileTime(data.lastWriteTime);
    const bool reparse = (data.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (reparse && data.reparseTag == platform::IO_REPARSE_TAG_SYMLINK)
        entry.type = 'L';
    else if (data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
        entry.type = 'D';
    else
        entry.size = data.size; // other reparse points (special files among them) count as plain files
    return entry;
}

// Whether the walk goes into the folder: junctions and folder mount points are listed, never entered, so no
// folder is listed twice and no other volume's files pass as this one's.
bool isDescended(const platform::FindData& data, const FilesystemScanner::Entry& entry)
{
    return entry.type == 'D' && !(data.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

int FilesystemScanner::scan(const std::wstring& volume, const std::wstring& snapshotDevice, EntryCallback entryCallback,
                            ReportCallback reportCallback)
{
    if (!enableBackupPrivilege())
        return 1;
    VolumeDescriptor descriptor;
    if (!getVolumeId(volume, &descriptor))
        return 1;
    reportCallback("VOLUME: " + descriptor.toString());

    const std::wstring root = toLongPath(snapshotDevice.empty() ? volume : snapshotDevice);
    // Breadth first, the folders in the order they were found; the folders found and not reached yet are listed
    // ahead on the pool's threads, and their entries delivered here, in that order, as one thread would.
    FolderListingPool listings(FolderListingPool::threadsFor(platform::processorsOfProcess()));
    std::deque<std::wstring> folders{L"\\"};
    listings.add(joinComponents(joinComponents(root, folders.front()), L"*"));
    while (!folders.empty()) {
        const std::wstring dir = std::move(folders.front());
        folders.pop_front();
        FolderListingPool::Listing listing = listings.take();
        if (listing.firstFailed) {
            platform::setLastError(listing.error);
            SystemError error;
            // Nothing matches "*" only in a folder without entries (a volume's empty root lists no "." or "..").
            if (error.code() == static_cast<int32_t>(platform::ERROR_FILE_NOT_FOUND))
                continue;
            LOG_WARN("FindFirstFile(%W) failed: %s\n", dir, error);
            return 1;
        }
        for (const platform::FindData& data : listing.entries) {
            if (data.name == L"." || data.name == L"..")
                continue;
            const std::wstring path = joinComponents(dir, data.name);
            if (data.statusError != 0) {
                // Listed, but what it is cannot be told: leaving it out, or guessing, would lose it unseen.
                SystemError error(static_cast<int32_t>(data.statusError));
                LOG_WARN("Failed to read the entry %W: %s\n", path, error);
                return 1;
            }
            const Entry entry = entryOf(data);
            if (isDescended(data, entry)) {
                folders.push_back(path);
                listings.add(joinComponents(joinComponents(root, path), L"*"));
            }
            if (!entryCallback(path, entry))
                return 1;
        }
        // A listing cut short is no complete folder: its missing entries would never reach the catalog.
        if (listing.error != 0) {
            SystemError error(static_cast<int32_t>(listing.error));
            LOG_WARN("FindNextFile(%W) failed: %s\n", dir, error);
            return 1;
        }
    }
    reportCallback("INFO: " + toNarrowString(volume) + " was scanned using directory enumeration " +
                   (snapshotDevice.empty() ? "on the live volume" : "on a VSS snapshot"));
    return 0;
}

bool isVistaOrLater() { return isWindowsVersionAtLeast(0); }
