#pragma once
// The share-nothing open that deletes its file on close (CreateFile with share mode 0 and FILE_FLAG_DELETE_ON_CLOSE),
// which Linux lacks: agents coordinate through such marker files, each open excluding every other until its holder
// closes it. Here the open takes an exclusive OFD lock (F_OFD_SETLK) on the whole file:
// - a second such open while the lock is held, from this process or another, fails with ERROR_SHARING_VIOLATION;
// - after taking the lock, the opener checks that the path still names the file it opened (same device and inode):
//   a holder that let go between our open and our lock has removed it, so we close and open the name again;
// - the holder's close removes the file while the lock is still held, then closes the descriptor, so no opener can
//   take the name between the removal and the unlock.
// A holder that dies without closing (SIGKILL) leaves its file behind unlocked: the next such open takes it, which
// is how a stale marker counts as free. Windows would have removed it; here it stays until someone opens and closes
// it. Opens of the same file without this flag are not excluded.
//
// Called by createFileW and closeHandle; agent code uses those.
#include <cstdint>
#include <string>

namespace platform {

// Opens hostFile for the share-nothing delete-on-close open and returns its descriptor, or -1 with the last error
// set. openFlags are the open(2) flags of the disposition (O_CREAT, O_EXCL, O_TRUNC); the descriptor is always
// opened for reading and writing, which the lock needs. Only share mode 0 is supported (ERROR_INVALID_PARAMETER
// otherwise); a folder is refused with ERROR_ACCESS_DENIED and a final symbolic link, which would lead the open
// elsewhere, with ERROR_CANT_RESOLVE_FILENAME.
int openDeleteOnClose(const std::string& hostFile, int openFlags, uint32_t shareMode);

// Before closeHandle closes fd: when fd is a delete-on-close open and its path still names the same file, the file
// is removed.
void removeDeleteOnCloseFile(int fd);

} // namespace platform
