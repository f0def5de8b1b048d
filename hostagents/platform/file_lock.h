#pragma once
// An exclusive advisory lock (flock) on a lock file beside a file that several processes rewrite, held for the life
// of the object: a read-modify-write done under it never loses another process's change. The lock file itself is
// never replaced, as the guarded file is by its atomic writes.
#include <string>
#include <sys/types.h>

namespace platform {

class ExclusiveFileLock {
public:
    // Creates the lock file (a final symbolic link refused) and its folders when missing, with those modes, and
    // waits for the lock. An empty path is no lock.
    explicit ExclusiveFileLock(const std::string& lockPath, mode_t mode = 0644, mode_t folderMode = 0755);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // False when the lock file could not be opened or locked: errno and the last error say why, and the caller must
    // not go on as if it held the lock.
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace platform
