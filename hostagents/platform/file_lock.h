#pragma once
// An exclusive advisory lock (flock) on a lock file beside a file that several processes rewrite, held for the life
// of the object: a read-modify-write done under it never loses another process's change. The lock file itself is
// never replaced, as the guarded file is by its atomic writes, which go through writeFileHoldingLock: a change whose
// lock could not be taken writes nothing and fails with the lock's error.
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform {

// How long a lock is waited for. Every holder keeps it for one read-modify-write of a small file, so a wait this
// long means a holder that hangs: the waiter fails instead of hanging behind it.
constexpr std::chrono::milliseconds kFileLockWaitLimit = std::chrono::minutes(2);

class ExclusiveFileLock {
public:
    // Creates the lock file (a final symbolic link refused) and its folders when missing, with those modes, and
    // waits for the lock, on the platform clock, at most kFileLockWaitLimit. An empty path is no lock. A lock file
    // that grants more than `mode` (left by an earlier version) is narrowed to it, and refused when it cannot be:
    // any account that can read it could hold the lock for ever. Anything but a regular file is refused.
    explicit ExclusiveFileLock(const std::string& lockPath, mode_t mode = 0600, mode_t folderMode = 0755);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // False when the lock file could not be opened or locked: errno and the last error say why, and the caller must
    // not go on as if it held the lock.
    bool held() const { return fd_ >= 0; }
    // Why the lock is not held: the errno (ETIMEDOUT after a wait past the limit) and its Win32 code
    // (ERROR_TIMEOUT); 0 while held.
    int errnoValue() const { return errno_; }
    uint32_t error() const;
    // Why the lock is not held, naming the lock file and, after a wait past the limit, the process that held it
    // (also written to standard error then); empty while held.
    const std::string& failure() const { return failure_; }

private:
    void fail(int error, std::string why);

    int fd_ = -1;
    int errno_ = 0;
    std::string failure_;
};

// writeFileAtomically of a file that the lock guards, only while it is held: 0, or an errno; the lock's own
// (errnoValue) when it is not held, and then nothing is written.
int writeFileHoldingLock(const ExclusiveFileLock& lock, const std::string& path, const std::string& content,
                         mode_t mode = 0644);

// "process <pid> (<name>)" for each process that holds a lock on the open file, as the kernel lists them;
// "an unknown process" when it lists none (the holder let go meanwhile, or /proc is not mounted).
std::string fileLockHolders(int fd);

} // namespace platform
