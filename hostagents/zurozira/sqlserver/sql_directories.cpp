// Moving and removing the directory trees of database files. Links are moved or left as themselves and never
// followed, so neither function reaches outside the tree it was given.
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/file_copy.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

namespace {

bool isDots(const std::wstring& name) { return name == L"." || name == L".."; }

bool isFolder(const platform::FindData& entry)
{
    return (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) &&
           !(entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string lastErrorText() { return SystemError(static_cast<int32_t>(platform::getLastError())).message(); }

std::wstring joined(const std::wstring& folder, const std::wstring& name)
{
    return !folder.empty() && folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

// The move of one file, as Windows' move-file call makes it: a rename on one volume; onto another volume a whole
// copy of the file (data, streams, security, times) and then the source's deletion. An existing target is never
// replaced.
bool moveFile(const std::wstring& from, const std::wstring& to)
{
    if (platform::moveFileExW(from, to, 0))
        return true;
    if (platform::getLastError() != platform::ERROR_NOT_SAME_DEVICE || !copyFile(from, to, 0))
        return false;
    return platform::deleteFileW(from);
}

// False when the walk had to stop (a folder that cannot be listed or made); `stayed` is set when an entry could not
// be moved and the walk went on.
bool moveTree(const std::wstring& source, const std::wstring& target, bool& stayed)
{
    // "*" lists what Windows' "*.*" lists: every entry, with a dot in its name or not.
    const std::wstring pattern = joined(source, L"*");
    platform::FindData entry;
    platform::HANDLE listing = platform::findFirstFileExW(pattern, entry, false);
    if (listing == platform::INVALID_HANDLE_VALUE) {
        LOG_WARN("copyDirectory - Could not find any files in %s\n", platform::toUtf8(pattern));
        return false;
    }
    // A drive root such as E:\ is there already and is never made.
    if (target.size() > 3 && !platform::createDirectoryW(target)) {
        const uint32_t error = platform::getLastError();
        if (error != platform::ERROR_FILE_EXISTS && error != platform::ERROR_ALREADY_EXISTS) {
            LOG_WARN("copyDirectory - CreateDirectory for %s failed %s\n", platform::toUtf8(target), lastErrorText());
            platform::findClose(listing);
            return false;
        }
    }
    bool whole = true; // false once anything below stayed
    do {
        if (isDots(entry.name))
            continue;
        const std::wstring from = joined(source, entry.name);
        const std::wstring to = joined(target, entry.name);
        if (isFolder(entry)) {
            bool below = false;
            if (!moveTree(from, to, below)) {
                platform::findClose(listing);
                return false;
            }
            whole = whole && !below;
        } else if (!moveFile(from, to)) {
            LOG_WARN("copyDirectory - Failed to move file from %s to %s, error %s\n", platform::toUtf8(from),
                     platform::toUtf8(to), lastErrorText());
            whole = false;
        }
    } while (platform::findNextFileW(listing, entry));
    if (platform::getLastError() != platform::ERROR_NO_MORE_FILES) {
        LOG_WARN("copyDirectory - Listing %s ended early, error %s\n", platform::toUtf8(source), lastErrorText());
        whole = false;
    }
    platform::findClose(listing);
    if (!whole)
        stayed = true;
    else if (!platform::removeDirectoryW(source))
        LOG_WARN("copyDirectory - RemoveDirectory %s failed, error %s\n", platform::toUtf8(source), lastErrorText());
    return true;
}

} // namespace

bool copyDirectory(const std::string& sourceDirectory, const std::string& targetDirectory)
{
    const std::wstring source = platform::fromUtf8(sourceDirectory);
    const std::wstring target = platform::fromUtf8(targetDirectory);
    // A target inside the source would be listed and moved into itself without end; it is looked for from the
    // target's nearest folder that exists, and a check that cannot be made refuses the move.
    if (platform::getFileAttributesW(source) != platform::INVALID_FILE_ATTRIBUTES) {
        std::wstring probe = target;
        bool inside = false;
        while (!platform::folderContains(source, probe, inside)) {
            const uint32_t error = platform::getLastError();
            const size_t cut = probe.find_last_of(L'\\');
            if ((error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_PATH_NOT_FOUND) ||
                cut == std::wstring::npos || cut == 0) {
                LOG_WARN("copyDirectory - cannot tell whether %s lies in %s\n", targetDirectory, sourceDirectory);
                return false;
            }
            const size_t keep = cut == 2 && probe[1] == L':' ? 3 : cut; // a drive keeps its root's backslash
            if (keep >= probe.size()) {
                LOG_WARN("copyDirectory - cannot tell whether %s lies in %s\n", targetDirectory, sourceDirectory);
                return false;
            }
            probe.resize(keep);
        }
        if (inside) {
            LOG_WARN("copyDirectory - %s lies in %s\n", targetDirectory, sourceDirectory);
            return false;
        }
    }
    bool stayed = false;
    return moveTree(source, target, stayed) && !stayed;
}

bool SQLAppService::removeDirectoryTree(const std::wstring& directory)
{
    platform::FindData entry;
    platform::HANDLE listing = platform::findFirstFileExW(joined(directory, L"*"), entry, false);
    if (listing == platform::INVALID_HANDLE_VALUE)
        return false;
    do {
        if (isDots(entry.name) || !isFolder(entry))
            continue; // files (and links) are never deleted: they keep their folders
        const std::wstring child = joined(directory, entry.name);
        if (!removeDirectoryTree(child)) {
            platform::findClose(listing);
            return false;
        }
    } while (platform::findNextFileW(listing, entry));
    const bool listed = platform::getLastError() == platform::ERROR_NO_MORE_FILES;
    platform::findClose(listing);
    return listed && platform::removeDirectoryW(directory);
}
