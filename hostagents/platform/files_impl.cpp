/*
 * Carries out whole-file and folder operations with Linux calls and reports failures in Windows
 * terms. Each HostFiles method consults its fault point first, then maps the path, then, if it
 * would change something, asks refusedAsWriteProtected, and only after that touches the disk.
 * openAppend and beginAtomicWrite hand back objects that own their open file and carry on without
 * HostFiles. files() picks the receiver of every call made through it: the pointer in
 * gReplacement, or one shared HostFiles when that is null.
 */
#include "hostagents/platform/files_impl.h"

#include "hostagents/platform/vss_snapshot_store.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/host_names.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/volume_write_hold.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/write_all.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Null means the machine's own file system. Atomic because files() may read it on one thread while
// setFiles stores on another.
std::atomic<Files*> gReplacement{nullptr};

// The Linux path of a Windows path; false (with the last error and errno) for one that names nothing or is too long.
bool mapped(const std::string& path, std::string& host)
{
    host = fileCallPath(path);
    return !host.empty();
}

int64_t nanoseconds(const struct timespec& time)
{
    // The seconds are widened before the multiplication, so that a 32-bit time_t does not
    // overflow: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Whether an open file can be reached by more than `mode` lets: wider permission bits, another owner (who may widen
// them again) or a second name.
bool reachableBeyond(const struct stat& st, mode_t mode)
{
    // With mode 0600, a file of 0644 leaves 0044 after the mask and counts as reachable; one of
    // 0400 leaves 0, since narrower bits let nobody else in.
    return (st.st_mode & 07777 & ~mode) != 0 || st.st_uid != ::geteuid() || st.st_nlink > 1;
}

// A new file with `mode` from its creation and the old file's content, renamed over the old name; its descriptor
// opened for appending, or -1 with errno. Narrowing the old file in place would not do: whoever opened it while it was
// wider keeps reading what is appended after.
int privateReplacement(const PathAt& at, mode_t mode)
{
    static std::atomic<uint64_t> replacements{0};
    // Process id and counter keep two replacements from sharing a name, whether in one process or
    // in two: "agent.log" becomes "agent.log.tmp.412.1", then "agent.log.tmp.412.2".
    const std::string temporary =
        std::string(at.name()) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++replacements);
    // O_NOFOLLOW makes this fail when the last element is a symbolic link, so the rename below
    // never puts a file in a link's place.
    const int old = ::openat(at.at(), at.name(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (old < 0)
        return -1;
    // O_EXCL refuses a name that exists already. The umask can only narrow the bits given here, so
    // the file is at no time wider than `mode`; fchmod then sets the exact bits.
    const int fd = ::openat(at.at(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    bool done = fd >= 0 && ::fchmod(fd, mode) == 0;
    char buffer[65536];
    while (done) {
        const ssize_t n = ::read(old, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            done = n == 0;
            break;
        }
        done = writeAll(fd, buffer, static_cast<size_t>(n));
    }
    // Append mode is set once the copy is complete, and the rename comes last: a failure in any
    // earlier step leaves the old file under its name, untouched.
    done = done && ::fcntl(fd, F_SETFL, O_APPEND) == 0 &&
           ::renameat(at.at(), temporary.c_str(), at.at(), at.name()) == 0;
    // Kept before the clean-up calls, which may overwrite errno.
    const int error = errno;
    ::close(old);
    // A negative fd means the temporary file was not created here, so there is nothing to remove.
    if (!done && fd >= 0) {
        ::unlinkat(at.at(), temporary.c_str(), 0);
        ::close(fd);
    }
    errno = error;
    return done ? fd : -1;
}

// Owns the descriptor it is given. fd_ is -1 once closed; write then fails with
// ERROR_INVALID_HANDLE, while a further close succeeds and does nothing.
class HostAppendStream : public AppendStream {
public:
    HostAppendStream(int fd, uint64_t size) : fd_(fd), size_(size) {}
    // The result of this close is lost. A caller that must know of a failure calls close() itself
    // first.
    ~HostAppendStream() override { close(); }

    bool write(const void* data, size_t size) override
    {
        if (fd_ < 0) {
            setLastError(ERROR_INVALID_HANDLE);
            errno = EBADF;
            return false;
        }
        if (failsByFault("AppendStreamWrite"))
            return false;
        waitWhileWritesHeld(fd_);
        const char* next = static_cast<const char*>(data);
        size_t left = size;
        // write may take less than asked: of 100 bytes it may take 60, then `next` moves on by 60
        // and 40 are left. size_ grows by each part taken, so it also counts what was written
        // before a later part failed.
        while (left > 0) {
            ssize_t n = ::write(fd_, next, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // setLastErrorFromErrno may change errno, so the value is kept and put back for
                // callers that read errno.
                int err = errno;
                setLastErrorFromErrno(err);
                errno = err;
                return false;
            }
            next += n;
            left -= static_cast<size_t>(n);
            size_ += static_cast<uint64_t>(n);
        }
        return true;
    }

    uint64_t size() const override { return size_; }

    bool close() override
    {
        if (fd_ < 0)
            return true;
        int result = ::close(fd_);
        // Cleared even when close fails: Linux has released the number by then, and a second close
        // could hit a file opened since.
        fd_ = -1;
        if (result != 0) {
            int err = errno;
            setLastErrorFromErrno(err);
            errno = err;
            return false;
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_;
};

// Keeps the Linux path beside the AtomicFile so that an error can be reported against it. open
// must have returned 0 before write or commit is called.
class HostAtomicWrite : public AtomicWrite {
public:
    explicit HostAtomicWrite(std::string host) : host_(std::move(host)) {}
    // Returns 0 or an errno value, as the AtomicFile calls below do, so the caller chooses how to
    // report it.
    int open(mode_t mode) { return file_.open(host_, mode); }

    bool write(const void* data, size_t size) override
    {
        if (int err = file_.write(data, size))
            return setLastErrorForPath(err, host_);
        return true;
    }
    bool commit() override
    {
        if (failsByFault("WriteFileAtomically"))
            return false;
        if (int err = file_.commit())
            return setLastErrorForPath(err, host_);
        return true;
    }

private:
    std::string host_;
    AtomicFile file_;
};

} // namespace

bool HostFiles::readFile(const std::string& path, std::string& content)
{
    std::string host;
    if (failsByFault("ReadWholeFile") || !mapped(path, host))
        return false;
    if (!readWholeFile(host, content))
        return setLastErrorForPath(errno, host);
    return true;
}

bool HostFiles::writeFileAtomically(const std::string& path, const std::string& content, uint32_t mode)
{
    std::string host;
    // The order matters: mapped fills `host`, which refusedAsWriteProtected then reads.
    if (failsByFault("WriteFileAtomically") || !mapped(path, host) || refusedAsWriteProtected(host))
        return false;
    // The qualifier is needed, since the member of the same name hides the free function.
    if (int err = platform::writeFileAtomically(host, content, static_cast<mode_t>(mode)))
        return setLastErrorForPath(err, host);
    return true;
}

std::unique_ptr<AtomicWrite> HostFiles::beginAtomicWrite(const std::string& path, uint32_t mode)
{
    std::string host;
    if (failsByFault("WriteFileAtomically") || !mapped(path, host) || refusedAsWriteProtected(host))
        return nullptr;
    auto write = std::make_unique<HostAtomicWrite>(host);
    // On failure the half-made object is destroyed on return and the caller gets null, never a
    // writer that is not open.
    if (int err = write->open(static_cast<mode_t>(mode))) {
        setLastErrorForPath(err, host);
        return nullptr;
    }
    return write;
}

std::unique_ptr<AppendStream> HostFiles::openAppend(const std::string& path, uint32_t mode)
{
    std::string host;
    if (failsByFault("OpenAppendStream") || !mapped(path, host) || refusedAsWriteProtected(host))
        return nullptr;
    const PathAt at(host);
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    // When the parent folder was not reached no open is tried, and the errno reported below is the
    // one PathAt left.
    int fd = at.reached() ? ::openat(at.at(), at.name(), flags, static_cast<mode_t>(mode)) : -1;
    if (fd < 0) {
        setLastErrorForPath(errno, host);
        return nullptr;
    }
    // The requested mode, whatever the umask or an earlier owner of the file left.
    struct stat st {};
    // A file that is already narrow enough goes to the fchmod branch, which adds the bits it
    // lacks: a new file asked for as 0644 under umask 077 starts as 0600 and is widened there.
    if (::fstat(fd, &st) == 0 && reachableBeyond(st, static_cast<mode_t>(mode))) {
        ::close(fd);
        fd = privateReplacement(at, static_cast<mode_t>(mode));
        if (fd < 0) {
            setLastErrorForPath(errno, host);
            return nullptr;
        }
    } else {
        ::fchmod(fd, static_cast<mode_t>(mode));
    }
    // Asked again because fd may now be the replacement. If fstat fails, the stream counts from 0.
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return std::make_unique<HostAppendStream>(fd, size);
}

bool HostFiles::listFolder(const std::string& path, std::vector<FolderEntry>& entries)
{
    // Emptied before anything can fail, so a failed call leaves no entries of an earlier listing.
    entries.clear();
    std::string host;
    if (failsByFault("ListFolder") || !mapped(path, host))
        return false;
    DIR* dir = openListing(PathAt(host));
    if (!dir)
        return setLastErrorForPath(errno, host);
    FolderNames names(host, ::dirfd(dir));
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        FolderEntry item;
        item.name = names.narrowWindowsName(name);
        unsigned char type = entry->d_type;
        // Some file systems do not give the type with the name, so the entry itself is asked,
        // links not followed. If it has vanished meanwhile, it is still listed, with all three
        // flags false.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : 0;
        }
        item.isDirectory = type == DT_DIR;
        item.isRegular = type == DT_REG;
        item.isLink = type == DT_LNK;
        entries.push_back(std::move(item));
    }
    ::closedir(dir);
    return true;
}

bool HostFiles::getStatus(const std::string& path, FileStatus& status, bool followLinks)
{
    // Reset first, so that a failed call leaves the defaults and not an earlier file's values.
    status = FileStatus{};
    std::string host;
    if (failsByFault("GetFileStatus") || !mapped(path, host))
        return false;
    const PathAt at(host);
    struct stat st {};
    // With links followed the target is described, so isLink can be true only when followLinks is
    // false.
    if (!at.reached() || ::fstatat(at.at(), at.name(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return setLastErrorForPath(errno, host);
    status.isDirectory = S_ISDIR(st.st_mode);
    status.isRegular = S_ISREG(st.st_mode);
    status.isLink = S_ISLNK(st.st_mode);
    status.size = static_cast<uint64_t>(st.st_size);
    // Drops the file type bits: 0100644 becomes 0644.
    status.mode = st.st_mode & 07777;
    status.lastWrite = nanoseconds(st.st_mtim);
    status.statusChange = nanoseconds(st.st_ctim);
    status.identity = static_cast<uint64_t>(st.st_ino);
    status.ownedByProcess = st.st_uid == ::geteuid();
    return true;
}

bool HostFiles::rename(const std::string& from, const std::string& to)
{
    std::string hostFrom;
    std::string hostTo;
    // Both paths are mapped and checked before either is touched.
    if (failsByFault("RenameFile") || !mapped(from, hostFrom) || !mapped(to, hostTo) ||
        refusedAsWriteProtected(hostFrom) || refusedAsWriteProtected(hostTo))
        return false;
    const PathAt fromAt(hostFrom), toAt(hostTo);
    // A failure is reported against the source path, even when the target's folder caused it.
    if (!fromAt.reached() || !toAt.reached() || ::renameat(fromAt.at(), fromAt.name(), toAt.at(), toAt.name()) != 0)
        return setLastErrorForPath(errno, hostFrom);
    return true;
}

bool HostFiles::unlink(const std::string& path)
{
    std::string host;
    if (failsByFault("UnlinkFile") || !mapped(path, host) || refusedAsWriteProtected(host))
        return false;
    const PathAt at(host);
    // With flags 0 a link is removed itself, not its target, and a folder is refused.
    if (!at.reached() || ::unlinkat(at.at(), at.name(), 0) != 0)
        return setLastErrorForPath(errno, host);
    return true;
}

bool HostFiles::setMode(const std::string& path, uint32_t mode)
{
    std::string host;
    if (failsByFault("SetFileMode") || !mapped(path, host) || refusedAsWriteProtected(host))
        return false;
    const PathAt at(host);
    // Flags 0 follows a link, so the mode of its target changes.
    if (!at.reached() || ::fchmodat(at.at(), at.name(), static_cast<mode_t>(mode), 0) != 0)
        return setLastErrorForPath(errno, host);
    return true;
}

bool HostFiles::makeDirectories(const std::string& path, uint32_t mode)
{
    std::string host;
    if (failsByFault("MakeDirectories") || !mapped(path, host) || refusedAsWriteProtected(host))
        return false;
    if (int err = platform::makeDirectories(host, static_cast<mode_t>(mode)))
        return setLastErrorForPath(err, host);
    return true;
}

Files& files()
{
    // Loaded once, so the pointer tested is the one returned even if setFiles runs in between.
    if (Files* replacement = gReplacement.load())
        return *replacement;
    // Never destroyed: the logger still writes and rotates while the program's other statics are torn down.
    static HostFiles* hostFiles = new HostFiles;
    return *hostFiles;
}

// The replacement must outlive every use of the reference files() returned for it, including by
// threads still holding one.
void setFiles(Files* replacement) { gReplacement.store(replacement); }

int removeInterruptedWrites(const std::string& windowsFolder)
{
    // Works on the disk directly, not through files(), so an installed replacement does not see
    // this call.
    return removeStaleTemporaryFiles(hostPath(windowsFolder));
}

bool isInterruptedWriteName(const std::string& name) { return isTemporaryFileName(name); }

std::string joinWindowsPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    // Either separator counts as present: "C:\Logs" and "a.log" give "C:\Logs\a.log", while "C:\"
    // gives "C:\a.log".
    if (folder.back() == '\\' || folder.back() == '/')
        return folder + name;
    return folder + "\\" + name;
}

} // namespace platform
