#pragma once
// Backup-semantics access to everything a file carries (BackupRead / BackupWrite), file times on handles, and the
// compression and encryption marks. On this machine a file's pieces are:
//   data                  the file's bytes; a file with holes is given as sparse blocks, so holes stay holes
//   security              owner and group, the whole mode and the access and default POSIX ACLs
//   alternate streams     xattrs "user.zurozira.stream.<name>"
//   extended attributes   the other xattrs, "system.*" and "user.zurozira.*" left out, or carried as
//                         "user.zurozira.ea.<name>" where the file system cannot list them (extended_attributes.h)
//   compression mark      xattr "user.zurozira.compressed" (FSCTL_SET_COMPRESSION)
//   encryption mark       xattr "user.zurozira.encrypted" (set by encryptFileW and by a raw import)
//   creation time         xattr "user.zurozira.creation_time" once set, else the file's birth time
// The backup stream is a sequence of records, each a 20-byte header (stream id, stream attributes, data size as
// 64 bits, name size in bytes; little-endian) followed by the UTF-16LE name and the data. A sparse block's data
// begins with its 64-bit offset; a sparse block without bytes at the file's length ends a file with a hole.
#include <cstdint>

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_time.h"
#include "hostagents/platform/handle.h"

namespace platform {

constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr uint32_t FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
constexpr uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
constexpr uint32_t FILE_ATTRIBUTE_ENCRYPTED = 0x4000;

// Stream ids of the backup stream.
constexpr uint32_t BACKUP_DATA = 1;
constexpr uint32_t BACKUP_EA_DATA = 2;
constexpr uint32_t BACKUP_SECURITY_DATA = 3;
constexpr uint32_t BACKUP_ALTERNATE_DATA = 4;
constexpr uint32_t BACKUP_SPARSE_BLOCK = 9;
constexpr uint32_t STREAM_SPARSE_ATTRIBUTE = 8;

constexpr uint16_t COMPRESSION_FORMAT_NONE = 0;
constexpr uint16_t COMPRESSION_FORMAT_DEFAULT = 1;

// BackupRead: the next bytes of the file's backup stream into buffer; *bytesRead 0 once it is complete. A read ends
// short before a run of file data, which starts the next read (so that backupMoveData can move the whole run).
// *context starts null and is kept between calls; a call with abort releases it (and reads nothing). Fault point
// "BackupRead".
bool backupRead(HANDLE file, uint8_t* buffer, uint32_t size, uint32_t* bytesRead, bool abort, bool processSecurity,
                void** context);
// BackupWrite: applies the next bytes of a backup stream to the file; records may be split anywhere between
// calls. A malformed stream fails with ERROR_INVALID_DATA. Without processSecurity security records are skipped.
// Fault point "BackupWrite".
bool backupWrite(HANDLE file, const uint8_t* buffer, uint32_t size, uint32_t* bytesWritten, bool abort,
                 bool processSecurity, void** context);

// Not a Windows call: moves the file data that the next backupRead of `source` would give and the next backupWrite
// to `destination` would take straight from file to file (copy_file_range), for the rest of the data run both
// contexts stand in, and moves both contexts on by what it moved. Both contexts must have been used on the same
// stream, every byte read having been written. Moves nothing, and succeeds, when either context stands elsewhere
// (a header, security, streams) or the file systems cannot move data this way; backupRead and backupWrite then carry
// the bytes. Holes stay holes: only the data between them is moved. Fault point "BackupMoveData" (used only when
// there is data to move).
bool backupMoveData(HANDLE source, void** readContext, HANDLE destination, void** writeContext, uint64_t* bytesMoved);

// GetFileTime / SetFileTime on an open file; null pointers are neither read nor set. Fault points "GetFileTime",
// "SetFileTime".
bool getFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
bool setFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// FSCTL_SET_COMPRESSION: COMPRESSION_FORMAT_NONE clears the mark, any other format sets it. Fault point
// "FSCTL_SET_COMPRESSION".
bool setCompression(HANDLE file, uint16_t format);

constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
// Attribute bits that the mode cannot hold, kept as 4 little-endian bytes in kAttributesXattr.
constexpr uint32_t kStoredAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | 0x20 /* archive */ |
                                       FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
inline constexpr const char* kAttributesXattr = "user.zurozira.attributes";
inline constexpr const char* kSparseXattr = "user.zurozira.sparse";

// The attributes that the marks add for a Linux path (FILE_ATTRIBUTE_COMPRESSED, FILE_ATTRIBUTE_ENCRYPTED,
// FILE_ATTRIBUTE_SPARSE_FILE and the stored bits of kAttributesXattr).
uint32_t markedAttributes(const char* hostPath);

} // namespace platform
