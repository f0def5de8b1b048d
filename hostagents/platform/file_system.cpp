#include "hostagents/platform/file_system.h"

#include "hostagents/platform/vss_snapshot_store.h"

#include "hostagents/platform/delete_on_close_files.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/folder_mount_points.h"
#include "hostagents/platform/handle_status_scope.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/host_names.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/named_streams.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"

#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

// Windows tells a missing file (2) from a missing folder on the way to it (3).
uint32_t notFoundCode(const std::string& hostFile)
{
    auto slash = hostFile.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return ERROR_FILE_NOT_FOUND;
    const std::string folder = hostFile.substr(0, slash);
    PathAt at(folder);
    struct stat st {};
    if (!at.reached() || ::fstatat(at.at(), at.name(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

bool fail(int err, const std::string& hostFile) { return setLastErrorForPath(err, hostFile); }

bool emptyPath()
{
    setLastError(ERROR_PATH_NOT_FOUND);
    return false;
}

// The status of the entry itself (a final link not followed), or of what a link leads to.
bool entryStatus(const PathAt& at, struct stat& st, bool followLink)
{
    return at.reached() && ::fstatat(at.at(), at.name(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

bool setLastErrorForPath(int err, const std::string& hostFile)
{
    if (err == ENOENT)
        setLastError(notFoundCode(hostFile));
    else
        setLastErrorFromErrno(err);
    errno = err;
    return false;
}

bool closeHandle(HANDLE handle)
{
    int fd = fdFromHandle(handle);
    if (fd >= 0 && isVolumeDevice(fd))
        releaseVolumeDevice(fd);
    if (fd >= 0) {
        removeDeleteOnCloseFile(fd);
        forgetScopedStatus(fd);
        releaseNamedStream(fd);
    }
    if (fd < 0 || ::close(fd) != 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

bool createDirectoryW(const std::wstring& path)
{
    if (failsByFault("CreateDirectoryW"))
        return false;
    std::string host = fileCallPath(path);
    if (host.empty())
        return false;
    if (refusedAsWriteProtected(host))
        return false;
    PathAt at(host);
    if (!at.reached() || ::mkdirat(at.at(), at.name(), 0755) != 0) {
        // mkdir's ENOENT always means a missing parent.
        if (errno == ENOENT) {
            setLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        return fail(errno, host);
    }
    return true;
}

namespace {

// A drive's or volume's root ("C:", "C:\", "\\?\C:\", "\\?\Volume{...}\"): Windows never removes one.
bool isVolumeRoot(std::wstring path)
{
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    for (const wchar_t* prefix : {L"\\\\?\\", L"\\\\.\\"})
        if (path.rfind(prefix, 0) == 0)
            path.erase(0, 4);
    bool drive = path.size() == 2 && path[1] == L':';
    bool volume = path.size() > 7 && path.back() == L'}' && upperAscii(path.substr(0, 7)) == L"VOLUME{";
    return drive || volume;
}

} // namespace

bool removeDirectoryW(const std::wstring& path)
{
    std::string host = fileCallPath(path);
    if (host.empty())
        return false;
    if (refusedAsWriteProtected(host))
        return false;
    if (isVolumeRoot(path)) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    PathAt at(host);
    if (!at.reached())
        return fail(errno, host);
    struct stat st {};
    if (entryStatus(at, st, false) && !S_ISDIR(st.st_mode)) {
        // A link to a folder carries the directory attribute, and Windows removes such a link (never its target)
        // with RemoveDirectoryW.
        struct stat target {};
        if (S_ISLNK(st.st_mode) && entryStatus(at, target, true) && S_ISDIR(target.st_mode)) {
            if (::unlinkat(at.at(), at.name(), 0) != 0)
                return fail(errno, host);
            return true;
        }
        setLastError(ERROR_DIRECTORY);
        return false;
    }
    if (::unlinkat(at.at(), at.name(), AT_REMOVEDIR) != 0)
        return fail(errno, host);
    return true;
}

namespace {

// Whether somebody holds the open file without FILE_SHARE_DELETE: createFileW took the shared side of this lock
// for such an open, and a delete takes the exclusive side until the name is gone. The lock is the file's, not the
// name's, and deletes share deletion with one another: when the shared side is refused too, another delete of a
// name of the same file holds it. The shared side granted may also mean that such a delete came and went, or
// probes as this one does: only a holder still there after a few more tries is somebody else's open.
bool heldWithoutDeleteSharing(int fd)
{
    constexpr int kTries = 20;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
            return false;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
            return false;
        ::flock(fd, LOCK_UN);
        ::sched_yield();
    }
    return true;
}

// The regular file at `at` held for removing its name: a descriptor holding the exclusive side of the lock (or
// none, while another removal holds it), kept until the name is gone; -1 when there is nothing to hold (not a
// regular file, or it cannot be opened); false with ERROR_SHARING_VIOLATION when an open without delete sharing
// holds it.
bool holdForRemoval(const PathAt& at, const struct stat& st, int& held)
{
    held = -1;
    if (!S_ISREG(st.st_mode))
        return true;
    held = ::openat(at.at(), at.name(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (held >= 0 && heldWithoutDeleteSharing(held)) {
        ::close(held);
        held = -1;
        setLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    return true;
}

} // namespace

bool deleteFileW(const std::wstring& path)
{
    if (path.find(L':', 2) != std::wstring::npos) {
        std::wstring streamFile, streamName;
        switch (parseStreamPath(path, streamFile, streamName)) {
        case StreamPathKind::Plain: break;
        case StreamPathKind::MainData: return deleteFileW(streamFile);
        case StreamPathKind::Stream: return deleteNamedStream(streamFile, streamName);
        case StreamPathKind::Invalid: return failWith(ERROR_INVALID_NAME);
        }
    }
    std::string host = fileCallPath(path);
    if (host.empty())
        return false;
    if (auto fault = injectedFaultOn("DeleteFile", host)) {
        setLastError(*fault);
        return false;
    }
    if (refusedAsWriteProtected(host))
        return false;
    PathAt at(host);
    struct stat st {};
    if (!entryStatus(at, st, false))
        return fail(errno, host);
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // A regular file that somebody holds open without FILE_SHARE_DELETE stays, as on Windows.
    int held = -1;
    if (!holdForRemoval(at, st, held))
        return false;
    const int unlinked = ::unlinkat(at.at(), at.name(), 0);
    const int unlinkError = errno;
    if (held >= 0)
        ::close(held);
    if (unlinked != 0)
        return fail(unlinkError, host);
    return true;
}

uint32_t getFileAttributesW(const std::wstring& path)
{
    if (failsByFault("GetFileAttributesW"))
        return INVALID_FILE_ATTRIBUTES;
    // A stream's attributes are its file's, once the stream is there; a folder's stream is no folder.
    if (path.find(L':', 2) != std::wstring::npos) {
        std::wstring streamFile, streamName;
        switch (parseStreamPath(path, streamFile, streamName)) {
        case StreamPathKind::Plain: break;
        case StreamPathKind::MainData: return getFileAttributesW(streamFile);
        case StreamPathKind::Invalid: setLastError(ERROR_INVALID_NAME); return INVALID_FILE_ATTRIBUTES;
        case StreamPathKind::Stream: {
            HANDLE stream = openNamedStream(streamFile, streamName, 0, OPEN_EXISTING);
            if (stream == INVALID_HANDLE_VALUE)
                return INVALID_FILE_ATTRIBUTES;
            closeHandle(stream);
            const uint32_t attributes = getFileAttributesW(streamFile);
            return attributes == INVALID_FILE_ATTRIBUTES ? attributes : streamAttributes(attributes);
        }
        }
    }
    std::string host = fileCallPath(path);
    if (host.empty())
        return INVALID_FILE_ATTRIBUTES;
    PathAt at(host);
    struct stat st {};
    if (!entryStatus(at, st, false)) {
        fail(errno, host);
        return INVALID_FILE_ATTRIBUTES;
    }
    uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target {};
        if (entryStatus(at, target, true) && S_ISDIR(target.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        if (S_ISDIR(st.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        if (!(st.st_mode & S_IWUSR))
            attributes |= FILE_ATTRIBUTE_READONLY;
        attributes |= markedAttributes(at.path());
        std::wstring mountedVolume;
        if (S_ISDIR(st.st_mode) && folderMountMark(at.path(), mountedVolume))
            attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

uint32_t readOnlyMode(uint32_t mode, bool readOnly)
{
    if (!readOnly)
        return mode | S_IWUSR;
    if (!(mode & S_IWUSR))
        return mode;
    return mode & ~static_cast<uint32_t>(S_IWUSR | S_IWGRP | S_IWOTH);
}

bool setFileAttributesW(const std::wstring& path, uint32_t attributes)
{
    if (path.find(L':', 2) != std::wstring::npos) {
        std::wstring streamFile, streamName;
        switch (parseStreamPath(path, streamFile, streamName)) {
        case StreamPathKind::Plain: break;
        case StreamPathKind::Invalid: return failWith(ERROR_INVALID_NAME);
        case StreamPathKind::MainData:
        case StreamPathKind::Stream: return setFileAttributesW(streamFile, attributes);
        }
    }
    std::string host = fileCallPath(path);
    if (host.empty())
        return false;
    if (refusedAsWriteProtected(host))
        return false;
    PathAt at(host);
    struct stat st {};
    if (!entryStatus(at, st, false))
        return fail(errno, host);
    if (S_ISLNK(st.st_mode))
        return true; // a link has no permissions of its own
    mode_t mode = readOnlyMode(st.st_mode & 07777, (attributes & FILE_ATTRIBUTE_READONLY) != 0);
    if (mode != (st.st_mode & 07777) && ::fchmodat(at.at(), at.name(), mode, 0) != 0)
        return fail(errno, host);
    // Hidden, system and the other bits the mode cannot hold live in their xattr; it is written only when they
    // change, so that clearing read-only works on a file system without user xattrs.
    uint32_t wanted = attributes & kStoredAttributes;
    if (wanted != (markedAttributes(at.path()) & kStoredAttributes)) {
        uint8_t stored[4] = {static_cast<uint8_t>(wanted), static_cast<uint8_t>(wanted >> 8),
                             static_cast<uint8_t>(wanted >> 16), static_cast<uint8_t>(wanted >> 24)};
        if (::setxattr(at.path(), kAttributesXattr, stored, sizeof stored, 0) != 0)
            return fail(errno, host);
    }
    return true;
}

bool getDiskFreeSpaceExW(const std::wstring& path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree)
{
    std::string host = fileCallPath(path);
    if (host.empty())
        return false;
    PathAt at(host);
    struct statvfs vfs {};
    if (!at.reached() || ::statvfs(at.path(), &vfs) != 0)
        return fail(errno, host);
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeToCaller)
        *freeToCaller = static_cast<uint64_t>(vfs.f_bavail) * unit;
    if (total)
        *total = static_cast<uint64_t>(vfs.f_blocks) * unit;
    if (totalFree)
        *totalFree = static_cast<uint64_t>(vfs.f_bfree) * unit;
    return true;
}

uint32_t getCompressedFileSizeW(const std::wstring& path, uint32_t* high)
{
    std::string host = fileCallPath(path);
    if (host.empty())
        return INVALID_FILE_SIZE;
    PathAt at(host);
    struct stat st {};
    if (!entryStatus(at, st, true)) {
        fail(errno, host);
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_blocks) * 512;
    if (high)
        *high = static_cast<uint32_t>(size >> 32);
    // A size whose low half is INVALID_FILE_SIZE is told from a failure by a last error of 0.
    setLastError(0);
    return static_cast<uint32_t>(size);
}

int removeEntry(const std::string& path)
{
    std::string host = fileCallPath(path);
    if (host.empty())
        return -1;
    PathAt at(host);
    if (!at.reached() || std::remove(at.path()) != 0) {
        int err = errno;
        fail(err, host);
        errno = err;
        return -1;
    }
    return 0;
}

bool getDeviceLength(const std::wstring& devicePath, uint64_t& length)
{
    HANDLE device = openDevice(devicePath);
    if (device == INVALID_HANDLE_VALUE)
        return false;
    bool ok = getDeviceLengthInfo(device, length);
    ErrorPreserver keep;
    closeHandle(device);
    return ok;
}

HANDLE openDevice(const std::wstring& devicePath)
{
    std::string host = fileCallPath(devicePath);
    if (host.empty())
        return INVALID_HANDLE_VALUE;
    PathAt at(host);
    int fd = at.reached() ? ::openat(at.at(), at.name(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        fail(errno, host);
        return INVALID_HANDLE_VALUE;
    }
    return handleFromFd(fd);
}

bool getDeviceLengthInfo(HANDLE device, uint64_t& length)
{
    int fd = fdFromHandle(device);
    if (fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
            setLastErrorFromErrno(errno);
            return false;
        }
        length = size;
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        length = static_cast<uint64_t>(st.st_size);
        return true;
    }
    setLastError(ERROR_INVALID_FUNCTION);
    return false;
}

HANDLE openReparsePoint(const std::wstring& path)
{
    std::string host = fileCallPath(path);
    if (host.empty())
        return INVALID_HANDLE_VALUE;
    PathAt at(host);
    int fd = at.reached() ? ::openat(at.at(), at.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        fail(errno, host);
        return INVALID_HANDLE_VALUE;
    }
    return handleFromFd(fd);
}

bool readReparseTarget(HANDLE handle, uint32_t& tag, std::wstring& printName)
{
    int fd = fdFromHandle(handle);
    if (fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        // An O_PATH descriptor reads no xattrs; its path in /proc leads to the folder itself.
        std::wstring volumeName;
        if (S_ISDIR(st.st_mode) && folderMountMark("/proc/self/fd/" + std::to_string(fd), volumeName)) {
            if (!isKnownVolumeName(volumeName)) {
                setLastError(ERROR_INVALID_REPARSE_DATA);
                return false;
            }
            tag = IO_REPARSE_TAG_MOUNT_POINT;
            printName = volumeName;
            return true;
        }
        // ERROR_NOT_A_REPARSE_POINT
        setLastError(4390);
        return false;
    }
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    target.resize(static_cast<size_t>(n));
    tag = IO_REPARSE_TAG_SYMLINK;
    if (!target.empty() && target[0] == '/' && windowsPathFromHost(target, printName))
        return true;
    printName = windowsTextOfLinkTarget(target, nameFormOfDescriptor(fd));
    return true;
}

bool createSymbolicLinkW(const std::wstring& link, const std::wstring& target, bool /*directory*/)
{
    if (failsByFault("CreateSymbolicLinkW"))
        return false;
    std::string host = fileCallPath(link);
    if (host.empty())
        return false;
    if (target.empty())
        return emptyPath();
    if (refusedAsWriteProtected(host))
        return false;
    // A drive, share or device path points where that path lies here; anything else is relative to the link.
    bool absolute = (target.size() >= 2 && target[1] == L':') || target.compare(0, 2, L"\\\\") == 0;
    std::string stored;
    if (absolute)
        stored = hostPath(target);
    else if (!hostTextOfLinkTarget(target, nameFormOfFolder(host.substr(0, host.find_last_of('/') + 1)), stored))
        return failWith(ERROR_INVALID_NAME);
    if (stored.empty())
        return failWith(ERROR_PATH_NOT_FOUND);
    PathAt at(host);
    if (!at.reached() || ::symlinkat(stored.c_str(), at.at(), at.name()) != 0)
        return fail(errno, host);
    return true;
}

bool createHardLinkW(const std::wstring& link, const std::wstring& existing)
{
    if (failsByFault("CreateHardLinkW"))
        return false;
    std::string hostLink = fileCallPath(link);
    std::string hostExisting = hostLink.empty() ? std::string() : fileCallPath(existing);
    if (hostExisting.empty())
        return false;
    if (refusedAsWriteProtected(hostLink))
        return false;
    PathAt from(hostExisting), to(hostLink);
    if (!from.reached() || !to.reached() || ::linkat(from.at(), from.name(), to.at(), to.name(), 0) != 0) {
        int err = errno;
        struct stat st {};
        // The missing one of the two names decides between "file" and "path" not found.
        return fail(err, err == ENOENT && !entryStatus(from, st, false) ? hostExisting : hostLink);
    }
    return true;
}

bool createFifoW(const std::wstring& path)
{
    if (failsByFault("CreateFifoW"))
        return false;
    std::string host = fileCallPath(path);
    if (host.empty())
        return false;
    if (refusedAsWriteProtected(host))
        return false;
    PathAt at(host);
    if (!at.reached() || ::mknodat(at.at(), at.name(), S_IFIFO | 0600, 0) != 0)
        return fail(errno, host);
    return true;
}

bool folderContains(const std::wstring& outer, const std::wstring& inner, bool& contains)
{
    contains = false;
    if (failsByFault("FolderContains"))
        return false;
    std::string hostOuter = fileCallPath(outer);
    std::string hostInner = hostOuter.empty() ? std::string() : fileCallPath(inner);
    if (hostInner.empty())
        return false;
    struct stat target {};
    if (!entryStatus(PathAt(hostOuter), target, true))
        return fail(errno, hostOuter);
    PathAt innerAt(hostInner);
    int fd = innerAt.reached() ? ::openat(innerAt.at(), innerAt.name(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0)
        return fail(errno, hostInner);
    // Each ".." is the folder above, across mounts too; the top is the folder that is its own parent.
    for (;;) {
        struct stat here {};
        if (::fstat(fd, &here) != 0) {
            int err = errno;
            ::close(fd);
            return fail(err, hostInner);
        }
        if (here.st_dev == target.st_dev && here.st_ino == target.st_ino) {
            contains = true;
            break;
        }
        int parent = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (parent < 0)
            return fail(errno, hostInner);
        struct stat above {};
        if (::fstat(parent, &above) != 0) {
            int err = errno;
            ::close(parent);
            return fail(err, hostInner);
        }
        fd = parent;
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino)
            break;
    }
    ::close(fd);
    return true;
}

bool moveFileExW(const std::wstring& from, const std::wstring& to, uint32_t flags)
{
    if (failsByFault("MoveFileExW"))
        return false;
    if ((flags & ~MOVEFILE_REPLACE_EXISTING) != 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string hostFrom = fileCallPath(from);
    std::string hostTo = hostFrom.empty() ? std::string() : fileCallPath(to);
    if (hostTo.empty())
        return false;
    if (refusedAsWriteProtected(hostFrom) || refusedAsWriteProtected(hostTo))
        return false;
    // The simulated volumes may share one Linux file system; a move between two of them is refused all the same.
    std::wstring fromVolume, toVolume;
    if (getVolumePathNameW(from, fromVolume) && getVolumePathNameW(to, toVolume) &&
        upperAscii(fromVolume) != upperAscii(toVolume)) {
        setLastError(ERROR_NOT_SAME_DEVICE);
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced; the check and the move are one step.
    // With it, a folder is never replaced, nor a file that somebody holds open without FILE_SHARE_DELETE.
    PathAt fromAt(hostFrom), toAt(hostTo);
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    int held = -1;
    struct stat existing {};
    if (replace && toAt.reached() && entryStatus(toAt, existing, false)) {
        if (S_ISDIR(existing.st_mode)) {
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (!holdForRemoval(toAt, existing, held))
            return false;
    }
    const unsigned how = replace ? 0 : RENAME_NOREPLACE;
    const int moved = fromAt.reached() && toAt.reached()
                          ? ::renameat2(fromAt.at(), fromAt.name(), toAt.at(), toAt.name(), how)
                          : -1;
    const int err = errno;
    if (held >= 0)
        ::close(held);
    if (moved != 0) {
        struct stat st {};
        return fail(err, err == ENOENT && !entryStatus(fromAt, st, false) ? hostFrom : hostTo);
    }
    return true;
}

bool getVolumePathNameW(const std::wstring& path, std::wstring& mountPoint)
{
    if (failsByFault("GetVolumePathNameW"))
        return false;
    std::wstring text = path;
    for (auto& c : text) {
        if (c == L'/')
            c = L'\\';
    }
    // The root below which nothing else can be a mount point: a drive, a volume GUID path or a share.
    size_t rootEnd = std::wstring::npos;
    if (text.compare(0, 4, L"\\\\?\\") == 0 || text.compare(0, 4, L"\\\\.\\") == 0) {
        if (text.size() >= 6 && text[5] == L':')
            rootEnd = 7; // the drive root after the prefix
        else if (text.compare(4, 7, L"Volume{") == 0)
            rootEnd = text.find(L'}', 4) == std::wstring::npos ? std::wstring::npos : text.find(L'}', 4) + 2;
        else if (text.compare(4, 4, L"UNC\\") == 0) {
            size_t share = text.find(L'\\', 8);
            rootEnd = share == std::wstring::npos ? std::wstring::npos : text.find(L'\\', share + 1);
            rootEnd = rootEnd == std::wstring::npos ? text.size() + 1 : rootEnd + 1;
        }
    } else if (text.size() >= 2 && text[1] == L':') {
        rootEnd = 3;
    } else if (text.compare(0, 2, L"\\\\") == 0) {
        size_t share = text.find(L'\\', 2);
        rootEnd = share == std::wstring::npos ? std::wstring::npos : text.find(L'\\', share + 1);
        rootEnd = rootEnd == std::wstring::npos ? text.size() + 1 : rootEnd + 1;
    }
    if (rootEnd == std::wstring::npos) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (text.back() != L'\\')
        text += L'\\';
    rootEnd = std::min(rootEnd, text.size());
    // The deepest folder on the way that is a volume's mount point.
    for (size_t end = text.size(); end > rootEnd; end = text.rfind(L'\\', end - 2) + 1) {
        std::wstring candidate = text.substr(0, end), volume;
        if (getVolumeNameForVolumeMountPointW(candidate, volume)) {
            mountPoint = candidate;
            return true;
        }
    }
    mountPoint = text.substr(0, rootEnd);
    return true;
}

bool queryPersistentVolumeState(HANDLE volume, uint32_t& volumeFlags)
{
    volumeFlags = 0;
    if (fdFromHandle(volume) < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (failsByFault("FSCTL_QUERY_PERSISTENT_VOLUME_STATE"))
        return false;
    setLastError(ERROR_INVALID_FUNCTION);
    return false;
}

bool setPersistentVolumeState(HANDLE volume, uint32_t /*volumeFlags*/)
{
    if (fdFromHandle(volume) < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (failsByFault("FSCTL_SET_PERSISTENT_VOLUME_STATE"))
        return false;
    setLastError(ERROR_INVALID_FUNCTION);
    return false;
}

FILE* openFileStream(const std::string& path, const char* mode)
{
    std::string host = fileCallPath(path);
    if (host.empty())
        return nullptr;
    std::string fullMode = std::string(mode) + "e";
    PathAt at(host);
    FILE* file = at.reached() ? std::fopen(at.path(), fullMode.c_str()) : nullptr;
    if (!file)
        fail(errno, host);
    return file;
}

} // namespace platform
