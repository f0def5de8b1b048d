#pragma once
// The Windows file calls the agent makes on whole paths, on Windows path text (mapped by path_mapping.h). Each
// returns as its Windows counterpart does and sets the thread's last error on failure:
// ERROR_FILE_NOT_FOUND when the last element is missing, ERROR_PATH_NOT_FOUND when a parent is.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostagents/platform/file_change_stamp.h"
#include "hostagents/platform/handle.h"

// ACE stands in for some Windows names with macros of value 0 on POSIX systems; in a file that saw its headers
// first (the precompiled header of the libraries built on ACE), those macros would replace the constants below.
#undef FILE_ATTRIBUTE_NORMAL

namespace platform {

constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr uint32_t INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

bool createDirectoryW(const std::wstring& path);
// Also removes a symbolic link to a folder (the link, never the folder it names), as Windows does.
bool removeDirectoryW(const std::wstring& path);
// Fails with ERROR_ACCESS_DENIED for a directory or a read-only file, as Windows does. Fault point "DeleteFile" on
// the file (a file another program holds open fails with ERROR_SHARING_VIOLATION there).
bool deleteFileW(const std::wstring& path);
// A file whose owner may not write it is read-only; a symbolic link has the reparse-point attribute (and the
// directory attribute when it points to a directory), as Windows reports the link itself. Fault point
// "GetFileAttributesW".
uint32_t getFileAttributesW(const std::wstring& path);
// Read-only removes or restores the owner's write permission; hidden, system, archive, temporary, offline and
// not-content-indexed replace the stored bits of the attributes xattr (other bits change nothing).
bool setFileAttributesW(const std::wstring& path, uint32_t attributes);
// The mode that carries the read-only attribute: a writable file made read-only loses every write permission; one
// that is read-only already (no owner's write bit) keeps its mode as it is, so that setting the attribute a file
// reports never changes it; clearing the attribute gives the owner write permission.
uint32_t readOnlyMode(uint32_t mode, bool readOnly);
bool getDiskFreeSpaceExW(const std::wstring& path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree);
// Bytes the file occupies on disk (allocated blocks).
uint32_t getCompressedFileSizeW(const std::wstring& path, uint32_t* high);
// The C library's remove() on a Windows path (narrow UTF-8): 0, or -1 with errno and the last error set.
int removeEntry(const std::string& path);
// Length in bytes of a disk, volume or image: the block device's size, or a regular file's length.
bool getDeviceLength(const std::wstring& devicePath, uint64_t& length);
// CreateFileW of a disk, volume or image for reading (sharing everything, existing only, backup semantics);
// INVALID_HANDLE_VALUE with the last error set. Close it with closeHandle.
HANDLE openDevice(const std::wstring& devicePath);
// IOCTL_DISK_GET_LENGTH_INFO on an open device: false with the last error set (ERROR_INVALID_FUNCTION for
// something that is neither a block device nor a regular file).
bool getDeviceLengthInfo(HANDLE device, uint64_t& length);
// Reparse tags.
constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
// Volume mount points (folder_mount_points.h); junctions are symbolic links here.
constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
// The special files a Linux tree holds, as Windows lists them (reparse points of these tags): a named pipe, a
// socket, a character device and a block device. Nothing reads such an entry's data through a listing.
constexpr uint32_t IO_REPARSE_TAG_AF_UNIX = 0x80000023;
constexpr uint32_t IO_REPARSE_TAG_LX_FIFO = 0x80000024;
constexpr uint32_t IO_REPARSE_TAG_LX_CHR = 0x80000025;
constexpr uint32_t IO_REPARSE_TAG_LX_BLK = 0x80000026;
// The reparse data of an open handle (opened without following links): false with the last error when it has
// none; tag IO_REPARSE_TAG_SYMLINK and the link's print name (a Windows path for targets under the platform root,
// otherwise the text with "/" as "\") for a symbolic link; tag IO_REPARSE_TAG_MOUNT_POINT and the volume's GUID
// path for a folder mount point, ERROR_INVALID_REPARSE_DATA when its volume is gone.
bool readReparseTarget(HANDLE handle, uint32_t& tag, std::wstring& printName);
// Opens a path for reading without following a final symbolic link (FILE_FLAG_OPEN_REPARSE_POINT).
HANDLE openReparsePoint(const std::wstring& path);
// For the layer's own calls: sets the last error for errno `err` of a call on the Linux path hostFile (ENOENT
// as ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND), leaves errno as err and returns false.
bool setLastErrorForPath(int err, const std::string& hostFile);

// ---- Listings, links and volume state ----

// One entry of a listing, as WIN32_FIND_DATAW gives it (times as FILETIME values).
struct FindData {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t size = 0;
    uint32_t reparseTag =
        0; // dwReserved0: with FILE_ATTRIBUTE_REPARSE_POINT, the tag (symbolic link, folder mount point)
    std::wstring name;
    std::wstring alternateName; // the short name, when one was set
    // Not 0 when the entry is listed but its status could not be read (a path past the host's length limit, say):
    // the Win32 code of that failure; only the name is known then.
    uint32_t statusError = 0;
    // The entry's own status as the listing read it: mode (type and permission bits), owner, group, link count.
    uint32_t mode = 0;
    uint32_t ownerId = 0;
    uint32_t groupId = 0;
    uint32_t linkCount = 0;
    // True when the entry's xattrs say nothing beyond the fields above (at most its creation time, short name and
    // stored attribute bits): no ACL, stream, extended attribute or mark. Its whole metadata is then in this
    // entry, and a copy that finds both sides so and equal need not open either.
    bool statusOnly = false;
    // The status that the fields above were read with, to tell later whether the entry changed since.
    FileChangeStamp stamp;
};

// What a caller kept of an earlier listing of a folder.
class KeptListing {
public:
    virtual ~KeptListing() = default;
    // Whether an entry of that name was kept.
    virtual bool holds(const std::wstring& name) const = 0;
    // The entry as kept (data filled, true) when its status still carries this stamp.
    virtual bool keptAs(const std::wstring& name, const FileChangeStamp& stamp, FindData& data) const = 0;
};

// Not a Windows call: the entries of a whole folder (without "." and ".."), as FindFirstFileExW and FindNextFileW
// list "*", for a caller that kept an earlier listing of it. A regular file or folder that was kept is read with
// one status call and taken as kept when its stamp has not moved (a change of its content, xattrs, ACLs or marks
// moves it), with this call's status; every other entry is described in full. False with the last error when the
// folder cannot be listed (ERROR_PATH_NOT_FOUND when it is missing). Fault point "FindFirstFileExW".
bool listFolderKeeping(const std::wstring& folder, const KeptListing& kept, std::vector<FindData>& entries);

// Whether a whole name matches a pattern: "*" any run, "?" any one character, a final ".*" also no extension at all
// ("*.*" is every name); without regard to case (A to Z, then the C library's folding) unless caseSensitive.
bool wildcardMatch(const std::wstring& name, const std::wstring& pattern, bool caseSensitive);

// FindFirstFileExW(FindExInfoStandard, FindExSearchNameMatch): the entries of the folder whose names match the
// last element of the pattern ("*" and "?"; without regard to case unless caseSensitive), "." and ".." included
// as Windows lists them; INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND
// when the folder is missing. A name without wildcards finds the entry that the file system spells so, or the one
// entry that matches it without regard to case. The names listed are those the folder held when the search started,
// less those gone before their turn; each entry tells what it was when it was handed out. Close the search with
// findClose. Fault point "FindFirstFileExW".
HANDLE findFirstFileExW(const std::wstring& pattern, FindData& data, bool caseSensitive);
// FindNextFileW: false with ERROR_NO_MORE_FILES after the last entry. Fault point "FindNextFileW".
bool findNextFileW(HANDLE search, FindData& data);
bool findClose(HANDLE search);

// CreateSymbolicLinkW: symlinkat; an absolute Windows target is stored as its Linux path, a relative one with "/"
// separators. The directory flag is accepted (Linux links are untyped). Fault point "CreateSymbolicLinkW".
bool createSymbolicLinkW(const std::wstring& link, const std::wstring& target, bool directory);
// CreateHardLinkW: linkat; ERROR_ALREADY_EXISTS when the link's name is taken. Fault point "CreateHardLinkW".
bool createHardLinkW(const std::wstring& link, const std::wstring& existing);
// A named pipe entry (what Windows lists with IO_REPARSE_TAG_LX_FIFO): mknod, owner-only until its metadata is
// set; ERROR_ALREADY_EXISTS when the name is taken. Fault point "CreateFifoW".
bool createFifoW(const std::wstring& path);

// Whether the folder inner is the folder outer or lies below it, found by the file system's identity of each folder
// from inner up to the top (so two paths that name one place through links, drive letters or volume folders are
// the same place). False with the last error when either folder cannot be opened; the caller then cannot know.
// Fault point "FolderContains".
bool folderContains(const std::wstring& outer, const std::wstring& inner, bool& contains);

// MoveFileExW: renames within a volume. Flags 0 or MOVEFILE_REPLACE_EXISTING (others ERROR_INVALID_PARAMETER).
// Without it an existing "to" is never replaced (ERROR_ALREADY_EXISTS, renameat2 with RENAME_NOREPLACE); with it an
// existing file is replaced in one step, but not a folder (ERROR_ACCESS_DENIED) nor a file held open without
// FILE_SHARE_DELETE (ERROR_SHARING_VIOLATION). Another volume gives ERROR_NOT_SAME_DEVICE. Fault point "MoveFileExW".
constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
bool moveFileExW(const std::wstring& from, const std::wstring& to, uint32_t flags);

// GetVolumePathNameW: the mount point that holds the path, with its trailing backslash: the deepest folder that
// volumes.xml names as a mount point, else the drive root, share root or volume GUID root. Fault point
// "GetVolumePathNameW".
bool getVolumePathNameW(const std::wstring& path, std::wstring& mountPoint);

// FSCTL_QUERY_PERSISTENT_VOLUME_STATE / FSCTL_SET_PERSISTENT_VOLUME_STATE on an open volume: the volumes here keep
// no persistent state (no short-name setting), so both fail with ERROR_INVALID_FUNCTION as a file system without
// it answers. Fault points of the same names.
bool queryPersistentVolumeState(HANDLE volume, uint32_t& volumeFlags);
bool setPersistentVolumeState(HANDLE volume, uint32_t volumeFlags);

// fopen on a Windows path (narrow UTF-8); never inherited by child processes.
FILE* openFileStream(const std::string& path, const char* mode);

} // namespace platform
