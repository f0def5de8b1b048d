#include "hostagents/platform/file_information.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/call_failure.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/file_time.h"
#include "hostagents/platform/folder_mount_points.h"
#include "hostagents/platform/named_streams.h"
#include "hostagents/platform/unix_file_time.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/xattrs.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr const char* kFileInformationCompressedMark = "user.zurozira.compressed";
constexpr const char* kFileInformationEncryptedMark = "user.zurozira.encrypted";
constexpr const char* kFileInformationReparseXattr = "user.zurozira.reparse";
constexpr const char* kCreationTimeXattr = "user.zurozira.creation_time"; // file_streams.cpp
constexpr const char* kMountPointMark = "user.zurozira.mount_point"; // folder_mount_points.cpp

bool listed(const std::vector<std::string>& names, const char* name)
{
    for (const std::string& listedName : names)
        if (listedName == name)
            return true;
    return false;
}

// Whether the status alone shows a file without a hole: one of a few blocks that holds as many as its length needs.
// Such a file has no block tree, and without xattrs (allListed, none listed) no xattr block either, so every block
// it holds is data; speculative allocation past the end stays away from files this small.
bool denseByBlocks(const struct stat& st, bool noXattrs)
{
    constexpr blkcnt_t kFewBlocks = 4;
    return noXattrs && st.st_blksize > 0 && st.st_size <= kFewBlocks * st.st_blksize &&
           static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(st.st_size);
}

// A hole before the end of a regular file's data. A descriptor opened for its path only is reopened for reading
// through /proc; when that is refused, fewer blocks than the length needs tell it instead.
bool hasHole(int fd, const struct stat& st, bool pathOnly, bool positionKept, bool noXattrs)
{
    // The look costs a call (three where the position is kept) that would only confirm what the status shows.
    if (!needsHoleLook(st, noXattrs))
        return false;
    int readable = fd;
    if (pathOnly)
        readable = ::open(descriptorPath(fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (readable < 0)
        return static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size);
    // Looking for the hole moves the descriptor's position, which the caller's next read or write starts from:
    // asking about a file never moves its file pointer on Windows, so the position is put back.
    off_t position = readable == fd && positionKept ? ::lseek(fd, 0, SEEK_CUR) : -1;
    off_t hole = ::lseek(readable, 0, SEEK_HOLE);
    if (readable != fd)
        ::close(readable);
    else if (position >= 0)
        ::lseek(fd, position, SEEK_SET);
    return hole >= 0 && hole < st.st_size;
}

} // namespace

FileChangeStamp stampOfStatx(const struct statx& stx)
{
    FileChangeStamp stamp;
    stamp.changeTime = (stx.stx_mask & STATX_CTIME) ? fileTimeOfStatx(stx.stx_ctime) : 0;
    stamp.lastWriteTime = fileTimeOfStatx(stx.stx_mtime);
    stamp.lastAccessTime = fileTimeOfStatx(stx.stx_atime);
    stamp.size = stx.stx_size;
    stamp.blocks = stx.stx_blocks;
    stamp.mode = stx.stx_mode;
    stamp.ownerId = stx.stx_uid;
    stamp.groupId = stx.stx_gid;
    stamp.links = stx.stx_nlink;
    stamp.fileIndex = stx.stx_ino;
    return stamp;
}

struct stat statOfStatx(const struct statx& stx)
{
    struct stat st {};
    st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st.st_ino = stx.stx_ino;
    st.st_mode = stx.stx_mode;
    st.st_nlink = stx.stx_nlink;
    st.st_uid = stx.stx_uid;
    st.st_gid = stx.stx_gid;
    st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(stx.stx_size);
    st.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
    st.st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
    st.st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    st.st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
    return st;
}

HandleReadScope::HandleReadScope(HANDLE file, const DescriptorStatx* opened) : scope_(fdFromHandle(file))
{
    if (opened)
        keepDescriptorStatx(scope_.fd, *opened);
}

bool needsHoleLook(const struct stat& st, bool noXattrs)
{
    return S_ISREG(st.st_mode) && st.st_size > 0 && !denseByBlocks(st, noXattrs);
}

bool fileAttributesOfDescriptor(int fd, uint32_t& attributes)
{
    struct stat st {};
    if (!descriptorStatus(fd, st))
        return false;
    // One listing answers for every mark: most files carry none, and each absent one would cost a call.
    std::vector<std::string> names;
    const bool listedAll = S_ISLNK(st.st_mode) || listXattrNames(fd, names);
    const bool pathOnly = needsHoleLook(st, listedAll && names.empty()) && isPathOnlyDescriptor(fd);
    return fileAttributesOf(fd, st, pathOnly, names, attributes, true, listedAll);
}

bool fileAttributesOf(int fd, const struct stat& st, bool pathOnly, const std::vector<std::string>& names,
                      uint32_t& attributes, bool positionKept, bool allListed)
{
    attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        // The link's own path, then its target.
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(descriptorPath(fd).c_str(), link.data(), link.size());
        struct stat target {};
        if (n > 0 && ::stat(link.substr(0, static_cast<size_t>(n)).c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        return true;
    }
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // A named pipe, a socket or a character device is listed as a reparse point of its kind (find_files.cpp);
    // block devices stay plain, as the disks and volumes this layer opens are.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (!(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    std::wstring mountedVolume;
    // A folder's mount mark is one of its listed xattrs; its value is read only when it is there.
    if (listed(names, kFileInformationReparseXattr) ||
        (S_ISDIR(st.st_mode) && listed(names, kMountPointMark) && folderMountMark(descriptorPath(fd), mountedVolume)))
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (listed(names, kSparseXattr) || hasHole(fd, st, pathOnly, positionKept, allListed && names.empty()))
        attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
    if (listed(names, kFileInformationCompressedMark))
        attributes |= FILE_ATTRIBUTE_COMPRESSED;
    if (listed(names, kFileInformationEncryptedMark))
        attributes |= FILE_ATTRIBUTE_ENCRYPTED;
    std::vector<uint8_t> stored;
    bool present = false;
    if (listed(names, kAttributesXattr) && readXattr(fd, kAttributesXattr, stored, present) && present &&
        stored.size() == 4)
        attributes |= static_cast<uint32_t>(loadLe(stored.data(), 4)) & kStoredAttributes;
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    return true;
}

namespace {

// The handle's descriptor and its status, as both handle-information calls start (one fault point for the two).
bool statusOfHandle(HANDLE file, unsigned int mask, int& fd, struct statx& stx)
{
    fd = fdFromHandle(file);
    if (fd < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("GetFileInformationByHandle"))
        return failWithCode(*fault);
    // A stream's handle tells its file's times, attributes, links and index (as NTFS does).
    fd = streamFileDescriptor(fd);
    if (scopedStatx(fd, mask, stx))
        return true;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, mask, &stx) != 0)
        return failWithErrno();
    keepDescriptorStatx(fd, {mask, stx});
    return true;
}

} // namespace

bool getFileInformationByHandle(HANDLE file, ByHandleFileInformation& information)
{
    int fd = -1;
    struct statx stx {};
    if (!statusOfHandle(file, STATX_BASIC_STATS | STATX_BTIME, fd, stx))
        return false;
    information = ByHandleFileInformation();
    // One status and one listing of the xattrs answer for the attributes and the creation time alike (as
    // fileAttributesOfDescriptor and getFileTime would each read them again): a copy asks this of every file.
    const struct stat st = statOfStatx(stx);
    std::vector<std::string> names;
    const bool listedAll = S_ISLNK(stx.stx_mode) || listXattrNames(fd, names);
    const bool pathOnly = needsHoleLook(st, listedAll && names.empty()) && isPathOnlyDescriptor(fd);
    if (!fileAttributesOf(fd, st, pathOnly, names, information.attributes, true, listedAll))
        return failWithErrno();
    information.lastAccessTime = fileTimeOfStatx(stx.stx_atime);
    information.lastWriteTime = fileTimeOfStatx(stx.stx_mtime);
    if (auto fault = injectedFault("GetFileTime"))
        return failWithCode(*fault);
    if (!takesUserXattrs(stx.stx_mode)) {
        // A symbolic link or special file keeps no xattrs of its own: its creation time is its last-write time.
        information.creationTime = fileTimeOfStatx(stx.stx_mtime);
    } else {
        std::vector<uint8_t> value;
        bool present = false;
        // A creation time not listed is not there; one whose listing failed is asked for (and its error told).
        if ((!listedAll || listed(names, kCreationTimeXattr)) && !readXattr(fd, kCreationTimeXattr, value, present))
            return failWithErrno();
        information.creationTime = present && value.size() == 8
                                       ? loadLe(value.data(), 8)
                                       : fileTimeOfStatx((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime);
    }
    information.volumeSerialNumber = static_cast<uint32_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    if (S_ISREG(stx.stx_mode))
        information.size = stx.stx_size;
    // ... and the stream's own size; a folder's stream is no folder.
    struct stat streamStatus {};
    if (fd != fdFromHandle(file)) {
        if (::fstat(fdFromHandle(file), &streamStatus) != 0)
            return failWithErrno();
        information.size = static_cast<uint64_t>(streamStatus.st_size);
        information.attributes = streamAttributes(information.attributes);
    }
    information.numberOfLinks = stx.stx_nlink;
    information.fileIndex = stx.stx_ino;
    information.stamp = stampOfStatx(stx);
    return true;
}

bool getFileChangeStamp(HANDLE file, FileChangeStamp& stamp)
{
    int fd = -1;
    struct statx stx {};
    if (!statusOfHandle(file, STATX_BASIC_STATS, fd, stx))
        return false;
    stamp = stampOfStatx(stx);
    return true;
}

} // namespace platform
