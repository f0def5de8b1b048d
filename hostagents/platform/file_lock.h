#pragma once
// An exclusive advisory lock (flock) on a lock file beside a file that several processes rewrite, held for the life
// of the object: a read-modify-write done under it never loses another process's change. The lock file itself is
// never replaced, as the guarded file is by its atomic writes.
#include <chrono>
#include <string>
#include <sys/types.h>

namespace platform {

// How long a lock is waited for. Every holder keeps it for one read-modify-write of a small file, so a wait this
// long means a holder that hangs: the waiter fails instead of hanging behind it.
constexpr std::chrono::milliseconds kFileLockWaitLimit = std::chrono::minutes(2);

class ExclusiveFileLock {
public:
    // Creates the lock file (a final symbolic link refused) and its folders when missing, with those modes, and
    // waits for the lock, on the platform clock, at most kFileLockWaitLimit. An empty path is no lock.
    explicit ExclusiveFileLock(const std::string& lockPath, mode_t mode = 0600, mode_t folderMode = 0755);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // False when the lock file could not be opened or locked: errno and the last error say why, and the caller must
    // not go on as if it held the lock.
    bool held() const { return fd_ >= 0; }
    // Why the lock is not held, naming the lock file and, after a wait past the limit, the process that held it
    // (also written to standard error then); empty while held.
    const std::string& failure() const { return failure_; }

private:
    int fd_ = -1;
    std::string failure_;
};

// "process <pid> (<name>)" for each process that holds a lock on the open file, as the kernel lists them;
// "an unknown process" when it lists none (the holder let go meanwhile, or /proc is not mounted).
std::string fileLockHolders(int fd);

} // namespace platform
