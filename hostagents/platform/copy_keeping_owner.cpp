/*
 * Copies the source through its open descriptor into a temporary file beside the target, then sets
 * owner and mode, flushes, closes and renames, in that order. The flag `done` carries a failure
 * through these steps: the later ones are skipped, the first reason stays in `error`, and the
 * temporary file is removed.
 */
#include "hostagents/platform/copy_keeping_owner.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/write_all.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Reads errno, so call it straight after the failing call, before another one can change it.
std::string ownerCopyReason(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

class OwnerCopyDescriptor {
public:
    explicit OwnerCopyDescriptor(int fd) : fd_(fd) {}
    ~OwnerCopyDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OwnerCopyDescriptor(const OwnerCopyDescriptor&) = delete;
    OwnerCopyDescriptor& operator=(const OwnerCopyDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; false when the close reported a write error.
    bool close()
    {
        const int fd = fd_;
        // Cleared before closing, so the destructor does not close the number again, which may by
        // then belong to another file.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

} // namespace

bool copyFileKeepingOwner(const std::string& from, const std::string& to, uint32_t modeMask, std::string& error)
{
    const std::string source = fileCallPath(from);
    const std::string target = fileCallPath(to);
    if (source.empty() || target.empty()) {
        error = "no such path: " + (source.empty() ? from : to);
        return false;
    }
    OwnerCopyDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // Asked of the descriptor, not the path, so that owner and mode belong to the very file being
    // read even if the path is renamed meanwhile.
    if (in.get() < 0 || ::fstat(in.get(), &status) != 0) {
        error = ownerCopyReason("cannot open", from);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "not a regular file: " + from;
        return false;
    }
    // The name is fixed, so a leftover of an interrupted copy must go first, or O_EXCL would
    // refuse the create.
    const std::string temporary = target + ".copying";
    ::unlink(temporary.c_str());
    // Owner-only from its first byte: the mode the copy may have is given once the owner is right.
    OwnerCopyDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        error = ownerCopyReason("cannot create", temporary);
        return false;
    }
    bool done = true;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = ownerCopyReason("cannot read", from);
            done = false;
            break;
        }
        if (got == 0)
            break;
        if (!writeAll(out.get(), buffer, static_cast<size_t>(got))) {
            error = ownerCopyReason("cannot write", temporary);
            done = false;
            break;
        }
    }
    // Owner before mode, also because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (done && ::fchown(out.get(), status.st_uid, status.st_gid) != 0) {
        error = ownerCopyReason("cannot give the owner of", from);
        done = false;
    }
    // 07777 drops the file type bits: a source of 0100644 with mask 0640 gives 0640.
    if (done && ::fchmod(out.get(), status.st_mode & modeMask & 07777) != 0) {
        error = ownerCopyReason("cannot set the mode of", temporary);
        done = false;
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (done && ::fsync(out.get()) != 0) {
        error = ownerCopyReason("cannot flush", temporary);
        done = false;
    }
    // The close stands first in the condition so that it runs after a failure too; its own error
    // counts when nothing failed before.
    if (!out.close() && done) {
        error = ownerCopyReason("cannot close", temporary);
        done = false;
    }
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = ownerCopyReason("cannot replace", to);
        done = false;
    }
    if (!done)
        ::unlink(temporary.c_str());
    return done;
}

} // namespace platform
