#pragma once
// Handle-based file access as the agent does it on Windows (CreateFile, ReadFile, SetFilePointerEx), over Windows
// path text mapped by path_mapping.h. Files, folders (with backup semantics) and block devices all open this way.
// Each call sets the thread's last error on failure.
#include <cstdint>
#include <string>
#include <vector>

#include "hostagents/platform/nt_status.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/xattrs.h"

// ACE stands in for some Windows names with macros of value 0 on POSIX systems; in a file that saw its headers
// first (the precompiled header of the libraries built on ACE), those macros would replace the constants below.
#undef GENERIC_READ
#undef FILE_SHARE_READ
#undef OPEN_EXISTING
#undef FILE_FLAG_OVERLAPPED
#undef FILE_FLAG_SEQUENTIAL_SCAN

namespace platform {

constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
// Every other opener may read, write and delete alongside.
constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;

// Access rights (FILE_READ_DATA and FILE_WRITE_DATA are in system_handles.h).
constexpr uint32_t FILE_APPEND_DATA = 0x4;
constexpr uint32_t FILE_READ_EA = 0x8;
constexpr uint32_t FILE_WRITE_EA = 0x10;
constexpr uint32_t FILE_EXECUTE = 0x20;
constexpr uint32_t FILE_READ_ATTRIBUTES = 0x80u;
constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x100u;
constexpr uint32_t DELETE = 0x00010000u;
constexpr uint32_t READ_CONTROL = 0x00020000u;
constexpr uint32_t WRITE_DAC = 0x00040000u;
constexpr uint32_t WRITE_OWNER = 0x00080000u;
constexpr uint32_t SYNCHRONIZE = 0x00100000u;
constexpr uint32_t STANDARD_RIGHTS_REQUIRED = 0x000F0000u;
constexpr uint32_t ACCESS_SYSTEM_SECURITY = 0x01000000u;
constexpr uint32_t GENERIC_ALL = 0x10000000u;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000u;

// Flags of createFileW.
constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr uint32_t FILE_FLAG_POSIX_SEMANTICS = 0x01000000u;
constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
constexpr uint32_t FILE_FLAG_OPEN_NO_RECALL = 0x00100000u;
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_CURRENT = 1;
constexpr uint32_t FILE_END = 2;

// INVALID_HANDLE_VALUE with the last error set on failure. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS
// (ERROR_ACCESS_DENIED otherwise, as on Windows); a volume device (\\?\Volume{...} or \\.\C: with nothing after it)
// opens without. Of the sharing flags, FILE_SHARE_DELETE and FILE_SHARE_WRITE are enforced between the opens of a
// regular file, in every process: a file held open without FILE_SHARE_DELETE is not deleted (deleteFileW), and one
// held open without FILE_SHARE_WRITE is not opened again for writing or truncation (ERROR_SHARING_VIOLATION; the
// file is left as it was). Access rights other than the generic read, write and all are not checked apart (the
// file's owner, mode and ACLs decide).
// - FILE_FLAG_NO_BUFFERING opens with O_DIRECT; a file system that refuses it fails with ERROR_INVALID_PARAMETER.
// - FILE_FLAG_OPEN_REPARSE_POINT does not follow a final symbolic link (O_NOFOLLOW): the link itself opens for its
//   path only (O_PATH), so its reparse data, owner and times can be reached through the handle. Such an open never
//   waits for a named pipe's other end (O_NONBLOCK); with no access at all (the query access of a zero
//   dwDesiredAccess) the entry opens for its path only, so a special file is never opened as such.
// - FILE_FLAG_SEQUENTIAL_SCAN tells the kernel the file is read in order (posix_fadvise).
// - Access without data rights (metadata only) that the file's mode refuses opens the file for its path only, as
//   Windows grants attribute and security access apart from the data.
// FILE_FLAG_OVERLAPPED needs nothing of the handle itself: overlapped_io.h runs the operations.
// FILE_FLAG_DELETE_ON_CLOSE with share mode 0 is the share-nothing open of marker files (delete_on_close_files.h): a
// second such open fails with ERROR_SHARING_VIOLATION until closeHandle removes the file; with any other share mode
// it fails with ERROR_INVALID_PARAMETER.
HANDLE createFileW(const std::wstring& path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags);
// The same, and in opened the status the open read of the file it reached, for a read scope of the handle
// (HandleReadScope) to start from; none (asked 0) when it read none that still holds: a file it made or truncated,
// a stream, a device.
HANDLE createFileW(const std::wstring& path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags,
                   DescriptorStatx* opened);

// Reads up to `size` bytes at the file pointer; *bytesRead 0 at the end of the data. Fault point: "ReadFile".
bool readFile(HANDLE handle, void* buffer, uint32_t size, uint32_t* bytesRead);
// Writes all `size` bytes or fails. Fault point: "WriteFile"; and "WriteFileShort", whose code is a byte count: the
// write stops after that many bytes and succeeds, as a device that takes less than it is given.
bool writeFile(HANDLE handle, const void* buffer, uint32_t size, uint32_t* bytesWritten);
// The same at a given offset (a synchronous ReadFile or WriteFile with its OVERLAPPED offset), with the same fault
// points, except that the file pointer stays where it was: a copy that knows where each piece goes pays no seek for
// it. A file that has no offsets (a pipe) fails with ERROR_INVALID_PARAMETER.
bool readFileAt(HANDLE handle, void* buffer, uint32_t size, uint64_t offset, uint32_t* bytesRead);
bool writeFileAt(HANDLE handle, const void* buffer, uint32_t size, uint64_t offset, uint32_t* bytesWritten);
// Not a Windows call: copies [offset, offset + length) of one open file to the same place of another inside the
// kernel (copy_file_range), never through the caller's memory. *bytesCopied is what moved, also on failure; it ends
// short, with success, where the source ends. A kernel copy between unbuffered descriptors would move a page at a
// time, so where either file was opened without buffering the copy goes through the cache all the same, but keeps
// the promise of unbuffered writes: each piece is handed to write-back as it lands, pieces behind are written and
// dropped from the cache (of both files), and the last before the call returns. Fails with ERROR_NOT_SUPPORTED where
// the kernel cannot copy between the two (another file system, a volume device, a pipe); the caller then moves the
// rest itself, as it also must wherever a fault is set on "ReadFile", "WriteFile" or "WriteFileShort" (the calls it
// stands in for). Fault point "CopyFileRange".
bool copyFileRange(HANDLE source, HANDLE target, uint64_t offset, uint64_t length, uint64_t* bytesCopied);
// Not a Windows call (there the cache's lazy writer starts within a second by itself): hands what was written to
// [offset, offset + length) of an open file to write-back and returns without waiting for the disk
// (sync_file_range, SYNC_FILE_RANGE_WRITE). A hint: it changes no byte, reports nothing and keeps the last error;
// on a handle of anything that has no such pages (a pipe, a stream) it does nothing.
void startWriteBack(HANDLE handle, uint64_t offset, uint64_t length);
// SetFileValidData: a file here never holds stale bytes beyond what was written (a longer length reads as zeros), so
// any length up to the file's size is valid already; a longer one fails with ERROR_INVALID_PARAMETER. Fault point
// "SetFileValidData".
bool setFileValidData(HANDLE handle, uint64_t validDataLength);
// Moves the file pointer; newPosition may be null. Fault point: "SetFilePointerEx".
bool setFilePointerEx(HANDLE handle, int64_t distance, int64_t* newPosition, uint32_t moveMethod);
// SetEndOfFile: the file's length becomes the file pointer's position (longer: zeros; shorter: cut). Fault point
// "SetEndOfFile".
bool setEndOfFile(HANDLE handle);
// FlushFileBuffers: a file's data (fsync); on an open volume or folder the whole file system it lies on (syncfs).
// ERROR_INVALID_FUNCTION from a file system that cannot flush. Fault point: "FlushFileBuffers".
bool flushFileBuffers(HANDLE handle);

// ---- What NTFS keeps beside a file's data, through an open handle ----
// Each call works on the file the handle names, as path_mapping.h and file_streams.h describe what a file carries
// here: named streams are xattrs "user.zurozira.stream.<name>", extended attributes the other xattrs by their full
// names ("system.*" and "user.zurozira.*" left out), or carried as "user.zurozira.ea.<name>" where the file system
// keeps a name's space out of sight of its listings or not at all (extended_attributes.h), allocated ranges
// SEEK_DATA / SEEK_HOLE, zeroed data a punched hole. The calls named after an ntdll function answer an NT status
// (0 for success) instead of setting the last error; the others return false with the last error set. Each is a
// fault point of the name in its comment (the fault's code is the NT status for the NT calls).

// The NT status of an errno value, as the NT calls of this layer report it.
uint32_t ntStatusFromErrno(int err);

// SetFileInformationByHandle(FileBasicInfo): attributes and the creation, last-access and last-write times
// (FILETIME values); 0 leaves a field as it is. FILE_ATTRIBUTE_READONLY is the owner's write bit; hidden, system,
// archive, temporary, offline and not-content-indexed live in the xattr "user.zurozira.attributes". Fault point
// "SetFileInformationByHandle".
bool setFileBasicInfo(HANDLE handle, uint32_t attributes, uint64_t creation, uint64_t lastAccess, uint64_t lastWrite);

// NtSetInformationFile(FileEndOfFileInformation): the file's length. Fault point "NtSetInformationFile".
uint32_t ntSetEndOfFile(HANDLE handle, uint64_t size);
// NtQueryInformationFile(FileCompressionInformation): the bytes the file occupies. Fault point
// "NtQueryInformationFile".
uint32_t ntQueryCompressedSize(HANDLE handle, uint64_t& compressedSize);
// NtQueryInformationFile(FileStreamInformation): FILE_STREAM_INFORMATION records ("::$DATA" for a file's data,
// ":<name>:$DATA" for each named stream) into buffer; STATUS_BUFFER_OVERFLOW with the records that fit (none when
// not even the first fits). Fault point "NtQueryInformationFile".
uint32_t ntQueryStreamInformation(HANDLE handle, uint8_t* buffer, uint32_t size, uint32_t* returned);
// NtQueryInformationFile(FileEaInformation): the size the file's extended attributes take as
// FILE_FULL_EA_INFORMATION records; 0 when it has none. Fault point "NtQueryInformationFile".
uint32_t ntQueryEaSize(HANDLE handle, uint32_t& eaSize);
// NtQueryEaFile over the whole list from its start: FILE_FULL_EA_INFORMATION records (flags 0, by name in byte
// order) into buffer;
// STATUS_NO_EAS_ON_FILE when there are none, STATUS_BUFFER_OVERFLOW with the records that fit or
// STATUS_BUFFER_TOO_SMALL when none fits; a value longer than a record can carry is STATUS_EA_TOO_LARGE. Fault
// point "NtQueryEaFile".
uint32_t ntQueryEaFile(HANDLE handle, uint8_t* buffer, uint32_t size, uint32_t* returned);
// NtSetEaFile: sets each FILE_FULL_EA_INFORMATION record of the buffer as the xattr of its full name, or carried
// (extended_attributes.h); an empty value removes it in both forms. Names of the "system." and "user.zurozira."
// spaces are refused (STATUS_INVALID_EA_NAME), as is a malformed list (STATUS_INVALID_PARAMETER). An attribute the
// file system keeps in neither form fails with STATUS_EAS_NOT_SUPPORTED, one whose name is too long to be carried
// or whose value is larger than the file system keeps in one xattr with STATUS_EA_TOO_LARGE, any other failure with
// the file system's error; the records before it are set. Fault point "NtSetEaFile".
uint32_t ntSetEaFile(HANDLE handle, const uint8_t* buffer, uint32_t length);
// NtSetInformationFile(FileLinkInformation): a further name for the open file (link's "\??\" prefix accepted);
// STATUS_OBJECT_NAME_COLLISION when the name exists and replace is false. Fault point "NtSetInformationFile".
uint32_t ntSetLinkInformation(HANDLE handle, const std::wstring& linkPath, bool replaceIfExists);

struct AllocatedRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};
// DeviceIoControl(FSCTL_QUERY_ALLOCATED_RANGES): the data ranges of the file within [offset, offset + length) into
// ranges (capacity entries); ERROR_MORE_DATA with the entries that fit when there are more. *returnedBytes counts
// 16 bytes per entry. Fault point "FSCTL_QUERY_ALLOCATED_RANGES".
bool queryAllocatedRanges(HANDLE handle, uint64_t offset, uint64_t length, AllocatedRange* ranges, uint32_t capacity,
                          uint32_t* returnedBytes);
// DeviceIoControl(FSCTL_SET_SPARSE): marks the file sparse (xattr "user.zurozira.sparse"; every file here can
// hold holes). Fault point "FSCTL_SET_SPARSE".
bool setSparse(HANDLE handle);
// DeviceIoControl(FSCTL_SET_ZERO_DATA): [offset, beyondFinalZero) reads as zeros afterwards, a hole where the file
// system can punch one. Fault point "FSCTL_SET_ZERO_DATA".
bool setZeroData(HANDLE handle, uint64_t offset, uint64_t beyondFinalZero);

// DeviceIoControl(FSCTL_GET_REPARSE_POINT) on a handle opened without following links (openReparsePoint): a
// symbolic link as REPARSE_DATA_BUFFER with tag IO_REPARSE_TAG_SYMLINK (substitute name "\??\" + the Windows
// path, or the relative text with SYMLINK_FLAG_RELATIVE), other reparse data as stored by setReparsePoint;
// ERROR_NOT_A_REPARSE_POINT when the file has none. Fault point "FSCTL_GET_REPARSE_POINT".
bool getReparsePoint(HANDLE handle, std::vector<uint8_t>& data);
// DeviceIoControl(FSCTL_SET_REPARSE_POINT): reparse data of any tag but IO_REPARSE_TAG_SYMLINK is kept in the
// xattr "user.zurozira.reparse"; a symbolic link is made with createSymbolicLinkW instead (ERROR_NOT_SUPPORTED
// here). Fault point "FSCTL_SET_REPARSE_POINT".
bool setReparsePoint(HANDLE handle, const uint8_t* data, uint32_t size);

// SetFileShortNameW: the 8.3 name kept in the xattr "user.zurozira.short_name" (an empty name removes it);
// ERROR_INVALID_PARAMETER for a name that is not 8.3. Fault point "SetFileShortNameW".
bool setFileShortNameW(HANDLE handle, const std::wstring& shortName);

// GetFinalPathNameByHandleW(FILE_NAME_OPENED): "\\?\" and the Windows path of the open file (from
// /proc/self/fd, mapped back by windowsPathFromHost); ERROR_PATH_NOT_FOUND for a file outside the simulated drives.
// Fault point "GetFinalPathNameByHandleW".
bool getFinalPathNameByHandleW(HANDLE handle, std::wstring& path);

} // namespace platform
