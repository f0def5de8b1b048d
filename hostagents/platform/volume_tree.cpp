#include "hostagents/platform/volume_tree.h"

#include "hostagents/platform/host_names.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/shared_file_mappings.h"
#include "hostagents/platform/unix_file_time.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Closes a descriptor when the scope ends.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string childPath(const std::string& relative, const std::string& name)
{
    return relative.empty() ? name : relative + "/" + name;
}

// The entry `name` of an open folder by a path the xattr calls take without following a final link.
std::string entryPath(int dirFd, const std::string& name)
{
    return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

bool listNames(int dirFd, std::vector<std::string>& names)
{
    int copy = ::dup(dirFd);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    int failed = errno;
    ::closedir(dir);
    errno = failed;
    return failed == 0;
}

Fd openFolder(int dirFd, const std::string& name)
{
    return Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool later(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Names of a file's xattrs; an empty list where the file system has none.
bool xattrNames(const std::string& path, std::vector<std::string>& names)
{
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    std::string buffer(static_cast<size_t>(size), '\0');
    size = ::llistxattr(path.c_str(), buffer.data(), buffer.size());
    if (size < 0)
        return false;
    for (size_t start = 0; start < static_cast<size_t>(size);) {
        size_t end = buffer.find('\0', start);
        if (end == std::string::npos)
            end = static_cast<size_t>(size);
        if (end > start)
            names.push_back(buffer.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// What NTFS carries here (streams, marks, ACLs) must come along; other names (security labels, trusted.*) are copied
// where the process may set them.
bool mustCopy(const std::string& name)
{
    return name.rfind("user.", 0) == 0 || name.rfind("system.posix_acl_", 0) == 0;
}

// The target ends with the source's xattrs only: a folder that was there, or an entry that inherited a default ACL
// on its creation, loses what the source does not have.
bool copyXattrs(const std::string& from, const std::string& to)
{
    std::vector<std::string> names, present;
    if (!xattrNames(from, names) || !xattrNames(to, present))
        return false;
    for (const std::string& name : present)
        if (std::find(names.begin(), names.end(), name) == names.end() &&
            ::lremovexattr(to.c_str(), name.c_str()) != 0 && mustCopy(name))
            return false;
    for (const std::string& name : names) {
        ssize_t size = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
        std::string value(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        if (size < 0 || (size > 0 && (size = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size())) < 0)) {
            if (mustCopy(name))
                return false;
            continue;
        }
        if (::lsetxattr(to.c_str(), name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0 && mustCopy(name))
            return false;
    }
    return true;
}

// The copy is born now: it keeps the creation time the file calls report for the source (its birth time, unless an
// xattr set one), or a copy of a volume would show every file as created at the moment of the copy.
bool keepCreationTime(const struct stat& st, const std::string& from, const std::string& to)
{
    constexpr const char* kCreationTimeXattr = "user.zurozira.creation_time"; // file_streams.cpp
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return true; // a link or special file carries no xattrs: its creation time is its last-write time
    if (::lgetxattr(from.c_str(), kCreationTimeXattr, nullptr, 0) >= 0)
        return true; // copied with the other xattrs
    if (errno != ENODATA)
        return false;
    struct statx stx {};
    if (::statx(AT_FDCWD, from.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &stx) != 0)
        return false;
    const struct statx_timestamp& born = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
    uint64_t fileTime = fileTimeOfStatx(born);
    uint8_t value[8];
    for (uint8_t& byte : value) {
        byte = static_cast<uint8_t>(fileTime);
        fileTime >>= 8;
    }
    return ::lsetxattr(to.c_str(), kCreationTimeXattr, value, sizeof value, 0) == 0;
}

// Owner, mode, xattrs and times of the entry `name` of dirFd (or of the path itself with AT_FDCWD), in that order:
// a change of owner drops set-id bits, and ACLs set the mode's group bits as the source has them.
bool applyMetadata(const struct stat& st, const std::string& from, int dirFd, const std::string& name,
                   const std::string& to)
{
    if (::fchownat(dirFd, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
        !(errno == EPERM && ::geteuid() != 0))
        return false;
    if (!S_ISLNK(st.st_mode) && ::fchmodat(dirFd, name.c_str(), st.st_mode & 07777, 0) != 0)
        return false;
    if (!copyXattrs(from, to) || !keepCreationTime(st, from, to))
        return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The file's data, with its holes: cloned where the file system can, else the data runs copied.
bool copyData(int in, int out, off_t size)
{
    if (size > 0 && ::ioctl(out, FICLONE, in) == 0)
        return true;
    return copyByteRange(in, 0, static_cast<uint64_t>(size), out);
}

struct TreeCopy {
    dev_t sourceDevice = 0;
    dev_t targetDevice = 0;
    int targetRoot = -1;
    const MountPointSet* stops = nullptr;
    const MountPointSet* keep = nullptr;
    bool merge = false;
    std::map<std::pair<dev_t, ino_t>, std::string> linked; // a multiply linked file to where its first copy is
    // How each side's file system holds names. Where they differ (an NTFS volume copied onto a folder of this
    // machine, or back), each name is written as the one that reads as the same Windows name there.
    NameForm sourceForm = NameForm::Bytes;
    NameForm targetForm = NameForm::Bytes;
};

// The name that the entry's copy takes; false (EILSEQ) when the target's file system cannot hold the name the
// source's reads as.
bool targetNameOf(const std::string& name, const TreeCopy& copy, std::string& targetName)
{
    // A name that holds no escape reads alike in both forms, and the forms of bytes write what it reads as back.
    if (copy.sourceForm == copy.targetForm || (copy.targetForm == NameForm::Bytes && !nameFormMatters(name))) {
        targetName = name;
        return true;
    }
    if (hostNameOfWindows(windowsNameOfHost(name, copy.sourceForm), copy.targetForm, targetName))
        return true;
    errno = EILSEQ;
    return false;
}

bool copyFolder(int from, int to, const std::string& relative, const std::string& targetRelative, TreeCopy& copy);

// The entry `name` copied as `targetName`; `relative` is its path below the source's folder, `targetRelative` that
// of its copy.
bool copyEntry(int from, int to, const std::string& name, const std::string& targetName, const std::string& relative,
               const std::string& targetRelative, TreeCopy& copy)
{
    if (copy.keep->count(targetRelative))
        return true;
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const std::string source = entryPath(from, name), target = entryPath(to, targetName);
    if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(to, targetName.c_str(), 0700) != 0) {
            struct stat present {};
            if (errno != EEXIST || !copy.merge ||
                ::fstatat(to, targetName.c_str(), &present, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(present.st_mode)) {
                errno = errno ? errno : EEXIST;
                return false;
            }
            if (present.st_dev != copy.targetDevice)
                return true; // another file system mounted there: not this volume's
        }
        if (!copy.stops->count(relative) && st.st_dev == copy.sourceDevice) {
            Fd inner = openFolder(from, name), outer = openFolder(to, targetName);
            if (!inner.valid() || !outer.valid() ||
                !copyFolder(inner.get(), outer.get(), relative, targetRelative, copy))
                return false;
        }
        return applyMetadata(st, source, to, targetName, target);
    }
    if (S_ISREG(st.st_mode)) {
        if (st.st_nlink > 1) {
            auto [first, added] = copy.linked.emplace(std::make_pair(st.st_dev, st.st_ino), targetRelative);
            if (!added) {
                const PathAt copied(first->second, copy.targetRoot);
                return copied.reached() && ::linkat(copied.at(), copied.name(), to, targetName.c_str(), 0) == 0;
            }
        }
        int reading = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
        if (reading < 0 && errno == EPERM) // O_NOATIME is for the owner and root only
            reading = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        Fd in(reading);
        if (!in.valid())
            return false;
        Fd out(::openat(to, targetName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid() || !copyData(in.get(), out.get(), st.st_size))
            return false;
        return applyMetadata(st, source, to, targetName, target);
    }
    if (S_ISLNK(st.st_mode)) {
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t length = ::readlinkat(from, name.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<size_t>(length) >= link.size()) {
            errno = length < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        link.resize(static_cast<size_t>(length));
        // The names a link leads through are the volume's names too.
        if (copy.sourceForm != copy.targetForm &&
            !hostTextOfLinkTarget(windowsTextOfLinkTarget(link, copy.sourceForm), copy.targetForm, link)) {
            errno = EILSEQ;
            return false;
        }
        if (::symlinkat(link.c_str(), to, targetName.c_str()) != 0)
            return false;
        return applyMetadata(st, source, to, targetName, target);
    }
    // FIFOs, sockets and device nodes are made again as they were.
    if (::mknodat(to, targetName.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0)
        return false;
    return applyMetadata(st, source, to, targetName, target);
}

bool copyFolder(int from, int to, const std::string& relative, const std::string& targetRelative, TreeCopy& copy)
{
    std::vector<std::string> names;
    if (!listNames(from, names))
        return false;
    std::string targetName;
    for (const std::string& name : names) {
        if (!targetNameOf(name, copy, targetName) ||
            !copyEntry(from, to, name, targetName, childPath(relative, name), childPath(targetRelative, targetName),
                       copy))
            return false;
    }
    return true;
}

TreeChange changeInFolder(int folder, dev_t device, const std::string& relative, const MountPointSet& stops,
                          const struct timespec& since, const SharedFileMappings* mappings)
{
    std::vector<std::string> names;
    if (!listNames(folder, names))
        return errno == ENOENT ? TreeChange::Changed : TreeChange::Unreadable;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? TreeChange::Changed : TreeChange::Unreadable;
        const std::string inner = childPath(relative, name);
        if (st.st_dev != device || (S_ISDIR(st.st_mode) && stops.count(inner)))
            continue; // the root of another volume: its changes are its own
        if (later(st.st_ctim, since) ||
            (mappings && S_ISREG(st.st_mode) && mappings->mayBeWrittenThrough(FileIdentity{st.st_dev, st.st_ino})))
            return TreeChange::Changed;
        if (S_ISDIR(st.st_mode)) {
            Fd child = openFolder(folder, name);
            if (!child.valid())
                return errno == ENOENT || errno == ENOTDIR ? TreeChange::Changed : TreeChange::Unreadable;
            TreeChange change = changeInFolder(child.get(), device, inner, stops, since, mappings);
            if (change != TreeChange::Unchanged)
                return change;
        }
    }
    return TreeChange::Unchanged;
}

bool leadsTo(const std::string& relative, const MountPointSet& keep)
{
    for (const std::string& kept : keep)
        if (kept.size() > relative.size() && kept.compare(0, relative.size(), relative) == 0 &&
            kept[relative.size()] == '/')
            return true;
    return false;
}

// Removes the folder's entries but the kept mount points, the folders on the way to them and other file systems
// (a folder holding one of those cannot be removed: that fails).
bool emptyFolder(int folder, dev_t device, const std::string& relative, const MountPointSet& keep)
{
    std::vector<std::string> names;
    if (!listNames(folder, names))
        return false;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        const std::string inner = childPath(relative, name);
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device || keep.count(inner))
                continue;
            Fd child = openFolder(folder, name);
            if (!child.valid() || !emptyFolder(child.get(), device, inner, keep))
                return false;
            if (leadsTo(inner, keep))
                continue;
        }
        if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
            return false;
    }
    return true;
}

std::string resolved(const std::string& path)
{
    char out[PATH_MAX];
    return ::realpath(path.c_str(), out) ? std::string(out) : std::string();
}

} // namespace

MountPointSet mountPointsInside(const std::string& volumeFolder)
{
    MountPointSet inside;
    const std::string root = resolved(volumeFolder);
    if (root.empty())
        return inside;
    std::vector<std::string> candidates;
    for (const std::string& element : readVolumeElements()) {
        const std::string guid = volumeAttribute(element, "guid");
        if (!guid.empty())
            candidates.push_back(hostPath(L"\\\\?\\Volume" + fromUtf8(guid) + L"\\"));
        const std::string mountPoint = volumeAttribute(element, "mountpoint");
        if (!mountPoint.empty())
            candidates.push_back(hostPath(fromUtf8(mountPoint)));
        for (const std::wstring& folder : splitMountPointList(fromUtf8(volumeAttribute(element, "mountpoints"))))
            candidates.push_back(hostPath(folder));
    }
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter)
        candidates.push_back(driveFolder(letter));
    for (const std::string& candidate : candidates) {
        const std::string path = resolved(candidate);
        if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
            (root == "/" || path[root.size()] == '/'))
            inside.insert(path.substr(root == "/" ? 1 : root.size() + 1));
    }
    return inside;
}

bool copyVolumeTree(const std::string& source, const MountPointSet& stops, const std::string& target, bool merge,
                    const MountPointSet& keep)
{
    Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat sourceStat {}, targetStat {};
    if (!from.valid() || !to.valid() || ::fstat(from.get(), &sourceStat) != 0 || ::fstat(to.get(), &targetStat) != 0)
        return false;
    TreeCopy copy;
    copy.sourceDevice = sourceStat.st_dev;
    copy.targetDevice = targetStat.st_dev;
    copy.targetRoot = to.get();
    copy.stops = &stops;
    copy.keep = &keep;
    copy.merge = merge;
    copy.sourceForm = nameFormOfDescriptor(from.get());
    copy.targetForm = nameFormOfDescriptor(to.get());
    return copyFolder(from.get(), to.get(), "", "", copy) &&
           applyMetadata(sourceStat, source, AT_FDCWD, target, target);
}

TreeChange volumeTreeChangeSince(const std::string& folder, const MountPointSet& stops, const struct timespec& since,
                                 const SharedFileMappings* mappings)
{
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.valid() || ::fstat(root.get(), &st) != 0)
        return TreeChange::Unreadable;
    if (later(st.st_ctim, since))
        return TreeChange::Changed;
    return changeInFolder(root.get(), st.st_dev, "", stops, since, mappings);
}

bool emptyVolumeTree(const std::string& folder, const MountPointSet& keep)
{
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.valid() || ::fstat(root.get(), &st) != 0)
        return false;
    return emptyFolder(root.get(), st.st_dev, "", keep);
}

bool copyByteRange(int in, uint64_t offset, uint64_t length, int out)
{
    std::vector<char> buffer;
    const off_t start = static_cast<off_t>(offset), end = static_cast<off_t>(offset + length);
    off_t pos = start;
    while (pos < end) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // a hole to the end
            if (errno != EINVAL)
                return false;
            data = pos; // no hole finding here (a block device): all of it is data
        }
        if (data >= end)
            break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end)
            hole = end;
        off_t from = data;
        while (from < hole) {
            loff_t inPos = from, outPos = from - start;
            ssize_t n = ::copy_file_range(in, &inPos, out, &outPos, static_cast<size_t>(hole - from), 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                buffer.resize(1 << 20);
                n = ::pread(in, buffer.data(), std::min<off_t>(hole - from, static_cast<off_t>(buffer.size())), from);
                if (n > 0 && ::pwrite(out, buffer.data(), static_cast<size_t>(n), from - start) != n)
                    return false;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0; // the source became shorter: the check of the copy sees that
            from += n;
        }
        pos = hole;
    }
    return ::ftruncate(out, static_cast<off_t>(length)) == 0;
}

} // namespace platform
