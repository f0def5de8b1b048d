/*
 * Removes one path, choosing the way by what the path itself is. A directory goes through
 * removeTree, which lists level by level and passes each entry to removeFile or removeDirectory;
 * everything else goes straight to removeFile. Both call removePath first and only then write the
 * index entry and raise the shared statistics, so a failed removal is neither indexed nor counted.
 * Failures are thrown and end the item, leaving whatever was removed before them removed.
 */
#include "hostagents/velmor/src/delete_work_item.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/index_entry_writer.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <deque>
#include <utility>
#include <vector>

namespace {

constexpr const char* kDeleteWorkItemSource = "src\\DeleteWorkItem";

using EntryKind = DeleteWorkItem::EntryKind;

// The reparse test comes first because a junction or directory symlink carries the directory
// attribute too: attributes 0x410 (0x400 reparse, 0x10 directory) with the mount point tag give
// Link. Tested the other way round, it would be taken for a Directory and the tree it points to
// would be emptied.
EntryKind kindFromListing(uint32_t attributes, uint32_t reparseTag)
{
    if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) {
        bool link =
            reparseTag == platform::IO_REPARSE_TAG_SYMLINK || reparseTag == platform::IO_REPARSE_TAG_MOUNT_POINT;
        return link ? EntryKind::Link : EntryKind::ReparseFile;
    }
    return (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::File;
}

// A malformed name cannot exist, so it counts as missing just like an absent file or parent
// folder.
bool isMissingError(int32_t code)
{
    return code == static_cast<int32_t>(platform::ERROR_FILE_NOT_FOUND) ||
           code == static_cast<int32_t>(platform::ERROR_PATH_NOT_FOUND) ||
           code == static_cast<int32_t>(platform::ERROR_INVALID_NAME) ||
           code == static_cast<int32_t>(platform::ERROR_BAD_PATHNAME);
}

// Holds the full path and the kind taken from the listing, which spares a status call for each
// entry.
struct ListedEntry {
    std::wstring path;
    EntryKind kind;
};

// The directory's entries without "." and "..", listed whole before anything in it is removed.
std::vector<ListedEntry> listDirectory(const std::wstring& directory)
{
    std::vector<ListedEntry> entries;
    std::wstring pattern = directory + L"\\*";
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(pattern, data, true);
    if (search == platform::INVALID_HANDLE_VALUE) {
        uint32_t code = platform::getLastError();
        // Nothing matched the pattern, so the directory is empty; any other code, a missing path
        // included, is thrown.
        if (code == platform::ERROR_FILE_NOT_FOUND)
            return entries;
        throwItemFailure(kDeleteWorkItemSource, __LINE__, code, "FindFirstFile", pattern);
    }
    do {
        if (data.name == L"." || data.name == L"..")
            continue;
        entries.push_back({directory + L"\\" + data.name, kindFromListing(data.attributes, data.reparseTag)});
    } while (platform::findNextFileW(search, data));
    // Read before findClose, which may replace the last error. The search is closed before the
    // check so that a throw does not leave it open.
    uint32_t code = platform::getLastError();
    platform::findClose(search);
    if (code != platform::ERROR_NO_MORE_FILES)
        throwItemFailure(kDeleteWorkItemSource, __LINE__, code, "FindNextFile", pattern);
    return entries;
}

} // namespace

// The path is put in long form once here; the paths of a tree's entries are built by appending to
// it and so keep that form. The global options must be set before an item is constructed.
DeleteWorkItem::DeleteWorkItem(const std::wstring& path, uint32_t flags)
    : path_(toLongPath(path)), missingOk_((flags & kMissingOk) != 0), indexWriter_(options->indexEntries)
{}

DeleteWorkItem::EntryKind DeleteWorkItem::entryKindOf(const std::wstring& path)
{
    uint32_t attributes = platform::getFileAttributesW(path);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
        SystemError error;
        if (isMissingError(error.code()))
            return EntryKind::Missing;
        // A file held by another process can refuse even the status query. Unknown lets execute go
        // on to removeFile, where the removal attempt decides.
        if (error.code() == static_cast<int32_t>(platform::ERROR_SHARING_VIOLATION))
            return EntryKind::Unknown;
        throwItemFailure(kDeleteWorkItemSource, __LINE__, static_cast<uint32_t>(error.code()), "GetFileAttributes",
                         path);
    }
    uint32_t tag = 0;
    if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) {
        // The tag tells a link from other reparse data; only a listing gives it.
        platform::FindData data;
        platform::HANDLE search = platform::findFirstFileExW(path, data, true);
        if (search != platform::INVALID_HANDLE_VALUE) {
            tag = data.reparseTag;
            platform::findClose(search);
        } else {
            // Without a tag the entry is taken for a link, the careful choice: a link is removed
            // itself and never descended into.
            tag = platform::IO_REPARSE_TAG_SYMLINK;
        }
    }
    return kindFromListing(attributes, tag);
}

void DeleteWorkItem::execute()
{
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Deleting %s", path_);
    EntryKind kind = entryKindOf(path_);
    if (kind == EntryKind::Directory) {
        // removeTree only adds to these counts, so they must start at zero.
        uint64_t files = 0;
        uint64_t directories = 0;
        removeTree(path_, files, directories);
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Deleted directory %s; %Q files; %Q directories", path_, files,
                directories);
        return;
    }
    removeFile(path_, kind);
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Deleted file %s", path_);
}

// Take a root with folders a and b, where a holds c. The root and a have subdirectories and are
// put off, b and c go as soon as they are scanned, then the reverse pass removes a and the root: 4
// directories. Links are removed as files and never queued, so a link back to a parent cannot
// cause a loop.
void DeleteWorkItem::removeTree(const std::wstring& path, uint64_t& files, uint64_t& directories)
{
    std::deque<std::wstring> toScan{path};
    std::vector<std::wstring> later;
    while (!toScan.empty()) {
        std::wstring directory = std::move(toScan.front());
        toScan.pop_front();
        bool hasSubdirectories = false;
        for (ListedEntry& entry : listDirectory(directory)) {
            if (entry.kind == EntryKind::Directory) {
                toScan.push_back(std::move(entry.path));
                hasSubdirectories = true;
                continue;
            }
            removeFile(entry.path, entry.kind);
            ++files;
        }
        if (hasSubdirectories) {
            later.push_back(std::move(directory));
        } else {
            removeDirectory(directory);
            ++directories;
        }
    }
    // A directory enters the list after its parent, so from the back children go before parents.
    for (auto it = later.rbegin(); it != later.rend(); ++it) {
        removeDirectory(*it);
        ++directories;
    }
}

void DeleteWorkItem::removeDirectory(const std::wstring& path)
{
    // The missing-is-success flag is not passed here, whatever missingOk_ says.
    if (!removePath(path, kRemoveAsDirectory))
        throwItemFailure(kDeleteWorkItemSource, __LINE__, "Remove", path);
    addIndexEntry('D', path);
    statistics->deletedDirectories.fetch_add(1);
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Deleted directory %s", path);
}

void DeleteWorkItem::removeFile(const std::wstring& path, EntryKind kind)
{
    // Only a plain file gets a type flag; a link may be of the file or the directory sort, which
    // its kind does not tell.
    int flags = kind == EntryKind::File ? kRemoveAsFile : 0;
    if (missingOk_)
        flags |= kRemoveMissingIsSuccess;
    if (!removePath(path, flags))
        throwItemFailure(kDeleteWorkItemSource, __LINE__, "Remove", path);
    if (kind == EntryKind::File)
        addIndexEntry('F', path);
    else if (kind == EntryKind::Directory)
        addIndexEntry('D', path);
    else if (kind == EntryKind::Link)
        addIndexEntry('L', path);
    // Links and other reparse entries count as files here, as they do in removeTree's own count.
    statistics->deletedFiles.fetch_add(1);
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Deleted file %s", path);
}

void DeleteWorkItem::addIndexEntry(char type, const std::wstring& path)
{
    // The first 'D' marks a deletion and type says what was deleted, so a removed directory is
    // written as 'D', 'D'. Without a writer, or with a full index, nothing is written.
    if (indexWriter_ && !indexWriter_->isFullIndex())
        indexWriter_->addEntry('D', type, path, -1, -1, -1);
}
