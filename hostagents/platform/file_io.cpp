#include "hostagents/platform/file_io.h"

#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/vss_snapshot_store.h"

#include "hostagents/platform/delete_on_close_files.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/named_streams.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volume_write_hold.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <limits>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Rights that reach the file's data; an open without any of them asks for metadata only.
constexpr uint32_t kReadData = 0x1, kWriteData = 0x2;
constexpr uint32_t kDataRights = GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | GENERIC_EXECUTE | kReadData | kWriteData |
                                 FILE_APPEND_DATA | FILE_EXECUTE;

// Windows' write sharing between the opens of one regular file, in every process: an open that does not share write
// access holds an OFD lock on this one byte, far past any data (the whole-file lock of a delete-on-close open covers
// it too); an open that would write or truncate the file looks for such a lock first. Neither meets flock's
// delete sharing nor the data of the file.
constexpr off_t kWriteSharingByte = std::numeric_limits<off_t>::max() - 1;

bool writeSharingDenied(int fd)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kWriteSharingByte;
    probe.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A lock of the kind the descriptor's access allows; two opens that both write and deny writing cannot both be
// granted on Windows either.
void denyWriteSharing(int fd, int accessMode)
{
    struct flock marker {};
    marker.l_type = accessMode == O_WRONLY ? F_WRLCK : F_RDLCK;
    marker.l_whence = SEEK_SET;
    marker.l_start = kWriteSharingByte;
    marker.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &marker);
}

// \\?\Volume{...} or \\.\C: without anything after it names the volume itself, which opens without backup
// semantics (its folder stands for it here); so does a shadow copy's device.
// Below this size a regular file opened for a sequential read is read ahead whole; above it the kernel is told to
// read ahead further as the reads go.
constexpr off_t kSequentialAdviceMinimum = 256 * 1024;

bool namesVolumeDevice(const std::wstring& path)
{
    if (path.size() < 6 || path[0] != L'\\' || path[1] != L'\\' || (path[2] != L'?' && path[2] != L'.') ||
        path[3] != L'\\')
        return false;
    const size_t body = 4;
    if (path.size() == body + 2 && path[body + 1] == L':')
        return true;
    if (shadowCopyDeviceNumber(path))
        return true;
    return path.size() > body + 8 && path.compare(body, 7, L"Volume{") == 0 && path.back() == L'}' &&
           path.find(L'\\', body) == std::wstring::npos;
}

// The status of what an open reached, as the handle-information calls read it.
bool statxOfOpened(int fd, DescriptorStatx& read, struct stat& st)
{
    constexpr unsigned kAsked = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kAsked, &read.status) != 0)
        return false;
    read.asked = kAsked;
    st = statOfStatx(read.status);
    return true;
}

} // namespace

HANDLE createFileW(const std::wstring& path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags)
{
    return createFileW(path, access, shareMode, disposition, flags, nullptr);
}

HANDLE createFileW(const std::wstring& path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags,
                   DescriptorStatx* opened)
{
    if (opened)
        opened->asked = 0;
    if (auto fault = injectedFault("CreateFile")) {
        setLastError(*fault);
        return INVALID_HANDLE_VALUE;
    }
    if (path.find(L':', 2) != std::wstring::npos) {
        std::wstring streamFile, streamName;
        switch (parseStreamPath(path, streamFile, streamName)) {
        case StreamPathKind::Plain: break;
        case StreamPathKind::MainData: return createFileW(streamFile, access, shareMode, disposition, flags, opened);
        case StreamPathKind::Stream: return openNamedStream(streamFile, streamName, access, disposition);
        case StreamPathKind::Invalid: setLastError(ERROR_INVALID_NAME); return INVALID_HANDLE_VALUE;
        }
    }
    std::string host = fileCallPath(path);
    if (host.empty())
        return INVALID_HANDLE_VALUE;
    if (auto fault = injectedFaultOn("CreateFile", host)) {
        setLastError(*fault);
        return INVALID_HANDLE_VALUE;
    }
    // A shadow copy is read-only: asking to write or create below it fails as on a write-protected volume.
    if (((access & GENERIC_WRITE) || disposition != OPEN_EXISTING) && refusedAsWriteProtected(host))
        return INVALID_HANDLE_VALUE;
    // So is a virtual disk attached read-only.
    if ((access & GENERIC_WRITE) && refusedAsReadOnlyDisk(host))
        return INVALID_HANDLE_VALUE;
    int mode;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        mode = O_RDWR;
    else if (access & GENERIC_WRITE)
        mode = O_WRONLY;
    else
        mode = O_RDONLY;
    switch (disposition) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: mode |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case TRUNCATE_EXISTING: mode |= O_TRUNC; break;
    default: setLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // A regular file is truncated only once the write sharing of its other opens allows it (below).
    const bool truncate = (mode & O_TRUNC) != 0;
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
        if (namesVolumeDevice(path)) {
            setLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return handleFromFd(openDeleteOnClose(host, mode, shareMode));
    }
    if (flags & FILE_FLAG_NO_BUFFERING)
        mode |= O_DIRECT;
    bool noFollow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    // The entry itself: a named pipe met here must not hold the caller until a writer comes (regular files and
    // folders ignore the flag).
    if (noFollow)
        mode |= O_NOFOLLOW | O_NONBLOCK;
    const bool volumeDevice = namesVolumeDevice(path);
    if (volumeDevice)
        prepareVolumeDevice(path, host);
    bool pathOnly = noFollow && access == 0 && disposition == OPEN_EXISTING;
    PathAt at(host);
    auto openAt = [&at](int how) { return at.reached() ? ::openat(at.at(), at.name(), how | O_CLOEXEC, 0644) : -1; };
    int fd = openAt(pathOnly ? O_PATH | O_NOFOLLOW : mode & ~O_TRUNC);
    // A folder opened with backup semantics takes write access too (its times, owner and attributes are set
    // through the handle), and so does a volume device (to flush or lock it); the descriptor itself can only read.
    if (fd < 0 && errno == EISDIR && ((flags & FILE_FLAG_BACKUP_SEMANTICS) || namesVolumeDevice(path)))
        fd = openAt(O_RDONLY | O_DIRECTORY);
    // O_NOFOLLOW refuses a final symbolic link with ELOOP: the link itself is what was asked for.
    if (fd < 0 && errno == ELOOP && noFollow) {
        fd = openAt(O_PATH | O_NOFOLLOW);
        pathOnly = true;
    }
    bool metadataOnly = (access & kDataRights) == 0;
    if (fd < 0 && errno == EACCES && metadataOnly && (mode & O_CREAT) == 0) {
        fd = openAt(O_PATH | (noFollow ? O_NOFOLLOW : 0));
        pathOnly = true;
    }
    if (fd < 0) {
        // A missing parent folder is ERROR_PATH_NOT_FOUND on Windows, a missing last element ERROR_FILE_NOT_FOUND;
        // a file system that cannot bypass its cache refuses O_DIRECT with EINVAL.
        setLastErrorForPath(errno, host);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // A file this open made is an empty regular file: nothing below needs its status read.
    const bool made = (mode & O_CREAT) && (mode & O_EXCL) && !pathOnly && !volumeDevice;
    if (made)
        st.st_mode = S_IFREG;
    // Read as statx for a caller that keeps it (a read scope then starts from it); a device's is no file's.
    DescriptorStatx read;
    const bool described = made || (opened && !volumeDevice ? statxOfOpened(fd, read, st) : ::fstat(fd, &st) == 0);
    if (described && S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS) && !volumeDevice) {
        ::close(fd);
        setLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Advice only (a refusal changes nothing). A small file to be read through is asked of the disk whole at the
    // open, so that its read runs while the opener goes on (a copy opens its sources well before it reads them);
    // one opened for its metadata alone, or to be written too, keeps its data where it is.
    if ((flags & FILE_FLAG_SEQUENTIAL_SCAN) && !(flags & FILE_FLAG_NO_BUFFERING) && !pathOnly) {
        if (described && S_ISREG(st.st_mode) && st.st_size < kSequentialAdviceMinimum) {
            if (st.st_size > 0 && !metadataOnly && (mode & O_ACCMODE) == O_RDONLY)
                ::posix_fadvise(fd, 0, st.st_size, POSIX_FADV_WILLNEED);
        } else {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    if (volumeDevice && !attachVolumeDevice(fd, path, access, shareMode)) {
        ErrorPreserver keep;
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    const bool regular = !pathOnly && described && S_ISREG(st.st_mode);
    const int accessMode = mode & O_ACCMODE;
    // A file this open made has no other open that could deny it writing: the lock is asked of the others only.
    if (regular && !made && (accessMode != O_RDONLY || truncate) && writeSharingDenied(fd)) {
        ::close(fd);
        setLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Devices and pipes have nothing to truncate, as O_TRUNC leaves them.
    if (truncate && !pathOnly && (!described || !S_ISDIR(st.st_mode)) && ::ftruncate(fd, 0) != 0 &&
        (regular || errno != EINVAL)) {
        const int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    if (regular && !(shareMode & FILE_SHARE_WRITE))
        denyWriteSharing(fd, accessMode);
    // Held without FILE_SHARE_DELETE, a regular file cannot be deleted through the layer meanwhile: deleteFileW
    // asks for the exclusive side of this lock. A refusal only means that file is being deleted right now.
    if (!(shareMode & FILE_SHARE_DELETE) && regular)
        ::flock(fd, LOCK_SH | LOCK_NB);
    // A file truncated here is no longer what its status says.
    if (opened && !truncate)
        *opened = read;
    return handleFromFd(fd);
}

bool readFile(HANDLE handle, void* buffer, uint32_t size, uint32_t* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("ReadFile"))
        return failWith(*fault);
    if (isVolumeDevice(fd))
        return readVolumeDevice(fd, buffer, size, bytesRead);
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            if (bytesRead)
                *bytesRead = static_cast<uint32_t>(n);
            return true;
        }
        if (errno != EINTR) {
            setLastErrorFromErrno(errno);
            return false;
        }
    }
}

bool flushFileBuffers(HANDLE handle)
{
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("FlushFileBuffers"))
        return failWith(*fault);
    // A stream's bytes are stored at each change: its file is what there is to flush.
    fd = streamFileDescriptor(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWith(win32FromErrno(errno));
    int result = S_ISDIR(st.st_mode) ? ::syncfs(fd) : ::fsync(fd);
    if (result != 0)
        return failWith(errno == EINVAL || errno == EROFS ? ERROR_INVALID_FUNCTION : win32FromErrno(errno));
    return true;
}

bool writeFile(HANDLE handle, const void* buffer, uint32_t size, uint32_t* bytesWritten)
{
    if (bytesWritten)
        *bytesWritten = 0;
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("WriteFile"))
        return failWith(*fault);
    waitWhileWritesHeld(fd);
    const bool stream = isNamedStream(fd);
    if (stream && !namedStreamTakes(fd, static_cast<uint64_t>(std::max<off_t>(::lseek(fd, 0, SEEK_CUR), 0)), size))
        return false;
    const char* data = static_cast<const char*>(buffer);
    uint32_t done = 0;
    if (auto shortCount = injectedFault("WriteFileShort"))
        size = std::min(size, *shortCount);
    // A pipe whose reader has gone fails the write with ERROR_BROKEN_PIPE instead of ending the process: SIGPIPE
    // is held back for this thread around the write and one raised by it is taken.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    auto restoreSignals = [&](int err) {
        if (err == EPIPE && !sigismember(&oldSet, SIGPIPE)) {
            sigset_t pending;
            sigpending(&pending);
            struct timespec zero {};
            if (sigismember(&pending, SIGPIPE))
                sigtimedwait(&pipeSet, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    };
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            restoreSignals(err);
            setLastErrorFromErrno(err);
            if (bytesWritten)
                *bytesWritten = done;
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    restoreSignals(0);
    if (stream && !storeNamedStream(fd))
        return false;
    if (bytesWritten)
        *bytesWritten = done;
    return true;
}

bool readFileAt(HANDLE handle, void* buffer, uint32_t size, uint64_t offset, uint32_t* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("ReadFile"))
        return failWith(*fault);
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return failWith(ERROR_INVALID_PARAMETER);
    if (isVolumeDevice(fd)) {
        // A volume's bytes lie in its disk's image: its reads go through its own position.
        int64_t kept = 0;
        if (!seekVolumeDevice(fd, 0, &kept, FILE_CURRENT) ||
            !seekVolumeDevice(fd, static_cast<int64_t>(offset), nullptr, FILE_BEGIN))
            return false;
        bool ok = readVolumeDevice(fd, buffer, size, bytesRead);
        ErrorPreserver keep;
        seekVolumeDevice(fd, kept, nullptr, FILE_BEGIN);
        return ok;
    }
    for (;;) {
        ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) {
            if (bytesRead)
                *bytesRead = static_cast<uint32_t>(n);
            return true;
        }
        if (errno != EINTR)
            return failWith(errno == ESPIPE ? ERROR_INVALID_PARAMETER : setLastErrorFromErrno(errno));
    }
}

bool writeFileAt(HANDLE handle, const void* buffer, uint32_t size, uint64_t offset, uint32_t* bytesWritten)
{
    if (bytesWritten)
        *bytesWritten = 0;
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("WriteFile"))
        return failWith(*fault);
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size)
        return failWith(ERROR_INVALID_PARAMETER);
    waitWhileWritesHeld(fd);
    const bool stream = isNamedStream(fd);
    if (stream && !namedStreamTakes(fd, offset, size))
        return false;
    if (auto shortCount = injectedFault("WriteFileShort"))
        size = std::min(size, *shortCount);
    // Only a file with offsets takes a positioned write, and none of those raises SIGPIPE: no signal mask is
    // needed around it, as writeFile needs one for a pipe.
    const char* data = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (bytesWritten)
                *bytesWritten = done;
            return failWith(errno == ESPIPE ? ERROR_INVALID_PARAMETER : setLastErrorFromErrno(errno));
        }
        done += static_cast<uint32_t>(n);
    }
    if (stream && !storeNamedStream(fd))
        return false;
    if (bytesWritten)
        *bytesWritten = done;
    return true;
}

namespace {

// Pieces of a kernel copy: large enough that a call's cost vanishes, small enough that write-back starts early.
constexpr uint64_t kKernelCopyPiece = 16 * 1024 * 1024;

// A descriptor of the same open file without O_DIRECT (through /proc, so the same file whatever its path now
// names), or the descriptor itself when it has no O_DIRECT; -1 when it cannot be had.
int bufferedDescriptor(int fd, int access, bool& owned)
{
    owned = false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    if (!(flags & O_DIRECT))
        return fd;
    int again = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), access | O_CLOEXEC);
    owned = again >= 0;
    return again;
}

// Writes back [from, from + length) of out and drops it, with the same bytes of in, from the cache.
void writeBackAndDrop(int in, int out, uint64_t from, uint64_t length)
{
    ::sync_file_range(out, static_cast<off_t>(from), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(out, static_cast<off_t>(from), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    ::posix_fadvise(in, static_cast<off_t>(from), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

} // namespace

bool copyFileRange(HANDLE source, HANDLE target, uint64_t offset, uint64_t length, uint64_t* bytesCopied)
{
    if (bytesCopied)
        *bytesCopied = 0;
    const int sourceFd = fdFromHandle(source);
    const int targetFd = fdFromHandle(target);
    if (sourceFd < 0 || targetFd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("CopyFileRange"))
        return failWith(*fault);
    // Where reads or writes of files are made to fail, the data goes the way that meets those failures.
    if (faultSetFor("ReadFile") || faultSetFor("WriteFile") || faultSetFor("WriteFileShort"))
        return failWith(ERROR_NOT_SUPPORTED);
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - offset)
        return failWith(ERROR_INVALID_PARAMETER);
    // A stream's bytes are stored by the writes that change them.
    if (isVolumeDevice(sourceFd) || isVolumeDevice(targetFd) || isNamedStream(targetFd))
        return failWith(ERROR_NOT_SUPPORTED);
    bool ownIn = false, ownOut = false;
    const int in = bufferedDescriptor(sourceFd, O_RDONLY, ownIn);
    const int out = bufferedDescriptor(targetFd, O_WRONLY, ownOut);
    const bool unbuffered = ownIn || ownOut;
    auto release = [&] {
        ErrorPreserver keep;
        if (ownIn)
            ::close(in);
        if (ownOut)
            ::close(out);
    };
    if (in < 0 || out < 0) {
        release();
        return failWith(ERROR_NOT_SUPPORTED);
    }
    uint64_t moved = 0, dropped = 0;
    bool ok = true;
    while (moved < length) {
        // A hold (a snapshot being taken) may begin during a long copy: each piece waits for it, as each write does.
        waitWhileWritesHeld(targetFd);
        const uint64_t from = offset + moved;
        loff_t inPos = static_cast<loff_t>(from), outPos = inPos;
        ssize_t n = ::copy_file_range(in, &inPos, out, &outPos, std::min(length - moved, kKernelCopyPiece), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ok = failWith(err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ESPIPE
                              ? ERROR_NOT_SUPPORTED
                              : setLastErrorFromErrno(err));
            break;
        }
        if (n == 0)
            break; // the source ends here
        moved += static_cast<uint64_t>(n);
        if (unbuffered) {
            ::sync_file_range(out, static_cast<off_t>(from), n, SYNC_FILE_RANGE_WRITE);
            // Two pieces behind: by now mostly written, so waiting for them rarely holds the copy up.
            if (moved - dropped > 2 * kKernelCopyPiece) {
                writeBackAndDrop(in, out, offset + dropped, kKernelCopyPiece);
                dropped += kKernelCopyPiece;
            }
        }
    }
    if (unbuffered && moved > dropped) {
        ErrorPreserver keep;
        writeBackAndDrop(in, out, offset + dropped, moved - dropped);
    }
    release();
    if (bytesCopied)
        *bytesCopied = moved;
    return ok;
}

void startWriteBack(HANDLE handle, uint64_t offset, uint64_t length)
{
    const int fd = fdFromHandle(handle);
    const auto limit = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    // A length of 0 would mean "to the end of the file" to the kernel.
    if (fd < 0 || length == 0 || offset > limit || length > limit - offset)
        return;
    ErrorPreserver keep;
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool setFileValidData(HANDLE handle, uint64_t validDataLength)
{
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("SetFileValidData"))
        return failWith(*fault);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWith(setLastErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode) || validDataLength > static_cast<uint64_t>(st.st_size))
        return failWith(ERROR_INVALID_PARAMETER);
    return true;
}

bool setFilePointerEx(HANDLE handle, int64_t distance, int64_t* newPosition, uint32_t moveMethod)
{
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("SetFilePointerEx"))
        return failWith(*fault);
    if (isVolumeDevice(fd))
        return seekVolumeDevice(fd, distance, newPosition, moveMethod);
    int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                 : moveMethod == FILE_CURRENT ? SEEK_CUR
                 : moveMethod == FILE_END     ? SEEK_END
                                              : -1;
    if (whence < 0)
        return failWith(ERROR_INVALID_PARAMETER);
    off_t pos = ::lseek(fd, static_cast<off_t>(distance), whence);
    if (pos < 0)
        return failWith(errno == EINVAL ? ERROR_NEGATIVE_SEEK : setLastErrorFromErrno(errno));
    if (newPosition)
        *newPosition = pos;
    return true;
}

bool setEndOfFile(HANDLE handle)
{
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("SetEndOfFile"))
        return failWith(*fault);
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position >= 0 && !namedStreamTakes(fd, static_cast<uint64_t>(position), 0))
        return false;
    if (position < 0 || ::ftruncate(fd, position) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return storeNamedStream(fd);
}

} // namespace platform
