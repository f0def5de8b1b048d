/*
 * Turns what the file system reports of a mounted volume into BrowseEntry records.
 * listVolumeFolder walks one folder and has describe classify each item before it goes to the
 * visitor, while describeVolumePath does the same for a single path from its status. Both send
 * symbolic links through followLink, which takes over the target's kind, size and time only when
 * the target resolves below the volume root. Failures are handed on through the thread's last
 * error, so calls that clean up must not come between a failure and the reading of its code.
 */
#include "hostagents/zurozira/flr/browse_entries.h"

#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/flr_recovery_paths.h"

namespace flr_browse {

namespace {

constexpr const char* kListing = "RestoreFileBrowseCommandHandler";

// Whole 100 ns steps are kept and the remainder is dropped: 1,000,000,000 ns (one second) gives
// 10,000,000 steps, so the result is 116444736010000000. The sum is signed, so a time before 1970
// (a negative count) still lands below the base value.
uint64_t fileTimeOfNanoseconds(int64_t since1970)
{
    return static_cast<uint64_t>(since1970 / 100 + static_cast<int64_t>(kFileTimeOf1970));
}

// What a symbolic link points to, when that stays on the volume; Other otherwise.
void followLink(const std::wstring& volumeRoot, BrowseEntry& entry)
{
    // Set before the first check, so that each early return leaves the link as Other. The size and
    // time then stay as the caller filled them in: 0 and the link's own time.
    entry.kind = EntryKind::Other;
    platform::FileStatus target;
    if (!platform::files().getStatus(platform::toUtf8(entry.path), target, true))
        return;
    // The status was read through the link and so tells nothing about where the target lies; the
    // resolved path has to be compared with the root as well. Targets that are neither folder nor
    // file are not worth that comparison.
    const bool onVolume = (target.isDirectory || target.isRegular) && resolvesBelowFolder(entry.path, volumeRoot);
    if (!onVolume) {
        if (target.isDirectory || target.isRegular)
            LOG_INFO("%s: Link %s leads out of its volume %s; it is passed over\n", kListing,
                     platform::toUtf8(entry.path), platform::toUtf8(volumeRoot));
        return;
    }
    entry.kind = target.isDirectory ? EntryKind::Folder : EntryKind::File;
    entry.size = target.isRegular ? target.size : 0;
    entry.lastWriteTime = fileTimeOfNanoseconds(target.lastWrite);
}

// Every field except path and name is reset here, because listVolumeFolder reuses one entry for
// the whole folder; a field left out would show the previous item's value.
void describe(const std::wstring& volumeRoot, const platform::FindData& item, BrowseEntry& entry)
{
    entry.kind = EntryKind::Other;
    entry.size = 0;
    entry.lastWriteTime = item.lastWriteTime;
    entry.statusError = item.statusError;
    // Without a readable status the attributes cannot be relied on: the entry stays Other with
    // size 0 and carries the error code to the visitor.
    if (item.statusError != 0)
        return;
    // The tag is looked at before the directory bit, since a link or mount point to a folder can
    // carry that bit too and would be listed as a plain folder.
    if (item.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) {
        switch (item.reparseTag) {
        case platform::IO_REPARSE_TAG_SYMLINK: followLink(volumeRoot, entry); return;
        // Another volume mounted in a folder is not crossed; pipes, sockets and devices have nothing to list.
        case platform::IO_REPARSE_TAG_MOUNT_POINT:
        case platform::IO_REPARSE_TAG_AF_UNIX:
        case platform::IO_REPARSE_TAG_LX_FIFO:
        case platform::IO_REPARSE_TAG_LX_CHR:
        case platform::IO_REPARSE_TAG_LX_BLK: return;
        default: break; // reparse data kept beside an entry of the volume's own: it is what it is
        }
    }
    if (item.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
        entry.kind = EntryKind::Folder;
    } else {
        entry.kind = EntryKind::File;
        entry.size = item.size;
    }
}

} // namespace

bool folderOnVolume(const std::wstring& volumeRoot, const std::wstring& folder)
{
    bool contains = false;
    // The call can fail without an answer; only a successful call that also says "contains"
    // counts, so doubt ends as false.
    return platform::folderContains(volumeRoot, folder, contains) && contains;
}

bool listVolumeFolder(const std::wstring& volumeRoot, const std::wstring& folder,
                      const std::function<bool(const BrowseEntry&)>& visit)
{
    platform::FindData item;
    const platform::HANDLE search = platform::findFirstFileExW(flr_paths::joined(folder, L"*"), item, true);
    // A search that matches nothing is an empty folder and a success; any other code is a failure
    // and is left as the last error for the caller.
    if (search == platform::INVALID_HANDLE_VALUE)
        return platform::getLastError() == platform::ERROR_FILE_NOT_FOUND;
    // The visitor gets a reference to this one entry, which the next round overwrites, so a
    // visitor that keeps entries has to copy them.
    BrowseEntry entry;
    bool more = true;
    bool listed = true;
    do {
        // In a do-while loop, continue goes on to the loop condition, so the search still advances
        // past "." and "..".
        if (item.name == L"." || item.name == L"..")
            continue;
        entry.name = item.name;
        entry.path = flr_paths::joined(folder, item.name);
        describe(volumeRoot, item, entry);
        more = visit(entry);
    } while (more && (listed = platform::findNextFileW(search, item)));
    // Read before findClose, which may change the last error. When the visitor stopped the walk,
    // listed is still true and this code is ignored.
    const uint32_t error = platform::getLastError();
    platform::findClose(search);
    if (!listed && error != platform::ERROR_NO_MORE_FILES) {
        platform::setLastError(error);
        return false;
    }
    return true;
}

bool describeVolumePath(const std::wstring& volumeRoot, const std::wstring& path, BrowseEntry& entry)
{
    platform::FileStatus status;
    if (!platform::files().getStatus(platform::toUtf8(path), status, false))
        return false;
    // The name is not filled in here, unlike in a listing; a caller that needs it sets it.
    entry.path = path;
    entry.kind = EntryKind::Other;
    entry.statusError = 0;
    entry.size = 0;
    entry.lastWriteTime = fileTimeOfNanoseconds(status.lastWrite);
    if (status.isLink) {
        followLink(volumeRoot, entry);
    } else if (status.isDirectory) {
        entry.kind = EntryKind::Folder;
    } else if (status.isRegular) {
        entry.kind = EntryKind::File;
        entry.size = status.size;
    }
    return true;
}

bool folderIdentity(const std::wstring& folder, FolderIdentity& identity)
{
    // Access 0 asks for the metadata only, and FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile
    // open a folder at all.
    const platform::HANDLE handle = platform::createFileW(folder, 0, platform::kShareAll, platform::OPEN_EXISTING,
                                                          platform::FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == platform::INVALID_HANDLE_VALUE)
        return false;
    platform::ByHandleFileInformation information;
    const bool read = platform::getFileInformationByHandle(handle, information);
    // Kept across closeHandle and set again below, so that the caller sees why the read failed.
    const uint32_t error = platform::getLastError();
    platform::closeHandle(handle);
    if (!read) {
        platform::setLastError(error);
        return false;
    }
    identity.device = information.volumeSerialNumber;
    identity.inode = information.fileIndex;
    return true;
}

} // namespace flr_browse
