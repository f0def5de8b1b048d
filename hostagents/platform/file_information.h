#pragma once
// GetFileInformationByHandle, and the attribute word that a file here carries, as one rule for listings and handles:
//   read-only       the owner's write bit
//   directory       a folder, or a symbolic link whose target is one
//   reparse point   a symbolic link, reparse data kept in "user.zurozira.reparse", or a named pipe, socket or
//                   character device (listings name a block device entry so too: find_files.cpp)
//   sparse          a hole before the end of the data, or the mark FSCTL_SET_SPARSE left
//   compressed, encrypted   their marks (file_streams.h)
//   hidden, system, archive, temporary, offline, not-content-indexed   the xattr "user.zurozira.attributes"
// FILE_ATTRIBUTE_NORMAL when none applies. A symbolic link carries no attributes of its own beside these.
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hostagents/platform/file_change_stamp.h"
#include "hostagents/platform/file_time.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/xattrs.h"

namespace platform {

struct ByHandleFileInformation {
    uint32_t attributes = 0;
    uint64_t creationTime = 0; // FILETIME values
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint32_t volumeSerialNumber = 0; // the file system's device number
    uint64_t size = 0;
    uint32_t numberOfLinks = 0;
    uint64_t fileIndex = 0; // the inode number
    // From the same status (changeTime 0 when the file system keeps none).
    FileChangeStamp stamp;
};

// Fault point "GetFileInformationByHandle".
bool getFileInformationByHandle(HANDLE file, ByHandleFileInformation& information);
// One status call on the handle (fault point "GetFileInformationByHandle", as it is a part of that call).
bool getFileChangeStamp(HANDLE file, FileChangeStamp& stamp);

// Whether the sparse bit of a file with this status (mode, size, blocks, block size) needs a look for a hole: not
// for a regular file of a few blocks that holds as many as its length needs and carries no xattr (noXattrs: listed,
// and none), as then every block it holds is data.
bool needsHoleLook(const struct stat& st, bool noXattrs);
// A statx as a stat (its basic fields).
struct stat statOfStatx(const struct statx& stx);

// setFileTime (file_streams.h) on a descriptor whose status the caller has read (st: the mode), without the fault
// point.
bool setFileTimeOf(int fd, const struct stat& st, const FILETIME* creation, const FILETIME* lastAccess,
                   const FILETIME* lastWrite);
// setFileBasicInfo (file_io.h) of a file that keeps no attribute xattr (this handle made it and none was stored
// since): attributes without the bits that xattr holds remove none.
bool setFreshFileBasicInfo(HANDLE handle, uint32_t attributes, uint64_t creation, uint64_t lastAccess,
                           uint64_t lastWrite);

// A read scope (xattrs.h) of an open handle: while it lasts, its information, named streams, extended attributes
// and security are read from one status and one listing of its xattrs. Given the status its open read (createFileW),
// the scope starts from that one: for a caller that asks of the file as it opened it, with nothing done to the file
// through this handle since.
class HandleReadScope {
public:
    explicit HandleReadScope(HANDLE file, const DescriptorStatx* opened = nullptr);

private:
    DescriptorReadScope scope_;
};

// The attribute word of an open descriptor (any kind, O_PATH included); false with errno when it cannot be read.
bool fileAttributesOfDescriptor(int fd, uint32_t& attributes);
// The same rule from what the caller already read of the descriptor: its status, whether it was opened for its path
// only, and the names of its xattrs (xattrNames; none for a symbolic link). A descriptor that only the caller uses
// (positionKept false) may be left at another position by the look for a hole. allListed: names is the whole list
// (a listing that failed says nothing of what the file carries). st needs the mode, size, blocks and block size.
bool fileAttributesOf(int fd, const struct stat& st, bool pathOnly, const std::vector<std::string>& names,
                      uint32_t& attributes, bool positionKept = true, bool allListed = false);

} // namespace platform
