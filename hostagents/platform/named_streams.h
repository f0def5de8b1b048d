#pragma once
// A file's named streams opened by path, as Windows opens "<file>:<name>" and "<file>:<name>:$DATA". A stream is the
// xattr "user.zurozira.stream.<name>" of its file (file_streams.h). Its handle is an anonymous memory file (memfd)
// loaded from the xattr at the open, so that reads, writes, the file pointer, lengths and allocated ranges work on it
// as on any file; the handle keeps a descriptor of the stream's file beside it. What changes the stream's bytes
// through the handle (a write, a new length, zeroed data) stores the whole value back in the xattr before the call
// returns, and touches the file's last-write time, as writing a stream does on NTFS: a value the file system refuses
// (larger than it keeps, no space, a read-only volume) fails that very call, the xattr keeps its old value and the
// handle reads that again. A store at the close would come too late, as callers do not look at what CloseHandle
// answers. The calls that read or set times, attributes, security, extended attributes and the stream list through
// a stream handle act on the stream's file, as on NTFS; the size they report is the stream's.
#include <cstdint>
#include <string>

#include "hostagents/platform/handle.h"

namespace platform {

// A stream's value is at most this long: the largest xattr value Linux keeps (XATTR_SIZE_MAX). A write past it
// fails with ERROR_FILE_TOO_LARGE before any byte is taken.
constexpr uint64_t kMaxNamedStreamSize = 65536;

enum class StreamPathKind {
    Plain,    // no stream: the path names a file
    Stream,   // "<file>:<name>" or "<file>:<name>:$DATA"
    MainData, // "<file>::$DATA", the file's own data
    Invalid,  // an empty name, a type other than $DATA, a name holding a character no stream name holds
};

// Splits a Windows path whose last component names a stream. file is the path of the stream's file (also for
// MainData); name the stream's name. A drive's colon ("C:", "\\.\C:") names no stream. A colon of the last
// component always does, as on Windows: a Linux name that holds one is read with it escaped (host_names.h), so that
// no path meant for a stream reaches a file of such a name instead.
StreamPathKind parseStreamPath(const std::wstring& path, std::wstring& file, std::wstring& name);

// CreateFile of a stream path (parseStreamPath gave Stream): the dispositions as on Windows (OPEN_EXISTING of a
// missing stream ERROR_FILE_NOT_FOUND, CREATE_NEW of an existing one ERROR_FILE_EXISTS, CREATE_ALWAYS and
// TRUNCATE_EXISTING empty it; a stream created of a missing file creates the file, empty). A handle without write
// access refuses writes with ERROR_ACCESS_DENIED. Streams of folders open too. Writing or creating below a shadow
// copy fails with ERROR_WRITE_PROTECT. Sharing modes are not enforced between the opens of one stream.
HANDLE openNamedStream(const std::wstring& file, const std::wstring& name, uint32_t access, uint32_t disposition);

// Each of these looks at the table only while a stream handle is open in this process: a single atomic load for
// every other call.
// The descriptor of the file a stream handle's stream belongs to; fd itself for any other descriptor.
int streamFileDescriptor(int fd);
// Whether the descriptor is a stream handle's.
bool isNamedStream(int fd);
// After a call changed a stream handle's bytes: stores them (above). False with the last error set, the handle's
// bytes back to what the xattr holds. True for any other descriptor.
bool storeNamedStream(int fd);
// Refuses a write of `size` bytes at `offset` that would make the stream longer than kMaxNamedStreamSize
// (ERROR_FILE_TOO_LARGE; false).
bool namedStreamTakes(int fd, uint64_t offset, uint64_t size);
// At CloseHandle: forgets the handle and closes the stream file's descriptor (the caller closes fd).
void releaseNamedStream(int fd);

// The attributes of a stream, from its file's: a folder's stream is no folder (FILE_ATTRIBUTE_NORMAL when nothing
// else is left).
uint32_t streamAttributes(uint32_t fileAttributes);

// DeleteFile of a stream path: removes the stream (ERROR_FILE_NOT_FOUND when the file has none of that name).
bool deleteNamedStream(const std::wstring& file, const std::wstring& name);

} // namespace platform
