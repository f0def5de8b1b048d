#include "hostagents/platform/xattrs.h"

#include "hostagents/platform/file_information.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>

namespace platform {

namespace {

thread_local DescriptorReadScope* tReadScope = nullptr;

DescriptorReadScope* readScopeOf(int fd) { return fd >= 0 && tReadScope && tReadScope->fd == fd ? tReadScope : nullptr; }

// The file systems whose listings name every xattr they keep, the ACLs' among them.
bool listsAcls(const struct statfs& fs)
{
    constexpr long kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kTmpfs = 0x01021994, kF2fs = 0xF2F52010,
                   kOverlay = 0x794C7630;
    const long type = static_cast<long>(fs.f_type);
    return type == kExt || type == kXfs || type == kBtrfs || type == kTmpfs || type == kF2fs || type == kOverlay;
}

// Devices of a block device keep their number while mounted; numbers of devices without one (FUSE, tmpfs, btrfs)
// are handed out again as mounts come and go, so what they are is asked every time.
bool listingShowsAcls(dev_t device, const std::function<int(struct statfs&)>& examine)
{
    static std::mutex lock;
    static std::unordered_map<dev_t, bool> known;
    // Each thread keeps the device it asked about last, as the map does, without the lock: a copy asks for every
    // file it reads or writes, nearly always of the same one or two devices.
    struct Last {
        dev_t device = 0;
        bool shows = false;
    };
    thread_local Last last;
    const bool keep = major(device) != 0;
    if (keep && last.device == device)
        return last.shows;
    if (keep) {
        std::lock_guard<std::mutex> held(lock);
        auto found = known.find(device);
        if (found != known.end()) {
            last = Last{device, found->second};
            return found->second;
        }
    }
    struct statfs fs {};
    if (examine(fs) != 0)
        return false;
    const bool shows = listsAcls(fs);
    if (keep) {
        std::lock_guard<std::mutex> held(lock);
        known[device] = shows;
        last = Last{device, shows};
    }
    return shows;
}

constexpr size_t kFirstListSize = 1024;
constexpr size_t kFirstValueSize = 256;

// A path-only descriptor (a link or a special file opened for its metadata) refuses the descriptor forms with
// EBADF; asking for the descriptor's kind first would cost every call one more system call.
bool xattrRefusedAsPathOnly(ssize_t result, int fd) { return result < 0 && errno == EBADF && isPathOnlyDescriptor(fd); }

ssize_t rawXattrNames(int fd, char* list, size_t size)
{
    ssize_t result = ::flistxattr(fd, list, size);
    return xattrRefusedAsPathOnly(result, fd) ? ::listxattr(descriptorPath(fd).c_str(), list, size) : result;
}

ssize_t getValue(int fd, const char* name, void* value, size_t size)
{
    ssize_t result = ::fgetxattr(fd, name, value, size);
    return xattrRefusedAsPathOnly(result, fd) ? ::getxattr(descriptorPath(fd).c_str(), name, value, size) : result;
}

// Splits a list of NUL-terminated names; an empty name is skipped.
void appendNames(const char* list, size_t size, std::vector<std::string>& names)
{
    for (size_t pos = 0; pos < size;) {
        const void* nul = std::memchr(list + pos, '\0', size - pos);
        const size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - list) : size;
        if (end > pos)
            names.emplace_back(list + pos, end - pos);
        pos = end + 1;
    }
}

// False with errno when the names cannot be listed; a file system without xattrs has none.
template <class List>
bool listedNames(List rawXattrNames, std::vector<std::string>& names)
{
    names.clear();
    // Most lists fit the first buffer: asking for the size first would cost every file one more call. It is on the
    // stack because a block of this size taken from the heap for every file makes the allocator sort its free
    // lists each time.
    char first[kFirstListSize];
    ssize_t size = rawXattrNames(first, sizeof first);
    if (size >= 0) {
        appendNames(first, static_cast<size_t>(size), names);
        return true;
    }
    std::string list;
    while (size < 0 && errno == ERANGE) {
        size = rawXattrNames(nullptr, 0);
        if (size < 0)
            break;
        list.assign(static_cast<size_t>(size), '\0');
        size = rawXattrNames(list.data(), list.size()); // ERANGE: grown in between, ask again
    }
    if (size < 0)
        return errno == ENOTSUP;
    appendNames(list.data(), static_cast<size_t>(size), names);
    return true;
}

} // namespace

DescriptorReadScope::DescriptorReadScope(int fd) : fd(fd), outer_(tReadScope) { tReadScope = this; }

DescriptorReadScope::~DescriptorReadScope() { tReadScope = outer_; }

bool descriptorStatus(int fd, struct stat& st)
{
    DescriptorReadScope* scope = readScopeOf(fd);
    if (scope && scope->hasStatus) {
        st = scope->status;
        return true;
    }
    if (::fstat(fd, &st) != 0)
        return false;
    keepDescriptorStatus(fd, st);
    return true;
}

void keepDescriptorStatus(int fd, const struct stat& st)
{
    if (DescriptorReadScope* scope = readScopeOf(fd)) {
        scope->status = st;
        scope->hasStatus = true;
        scope->statx.asked = 0;
    }
}

void keepDescriptorStatx(int fd, const DescriptorStatx& stx)
{
    if (DescriptorReadScope* scope = readScopeOf(fd); scope && stx.asked != 0) {
        scope->statx = stx;
        scope->status = statOfStatx(stx.status);
        scope->hasStatus = true;
    }
}

bool scopedStatx(int fd, unsigned mask, struct statx& stx)
{
    DescriptorReadScope* scope = readScopeOf(fd);
    if (!scope || (scope->statx.asked & mask) != mask)
        return false;
    stx = scope->statx.status;
    return true;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool takesUserXattrs(uint32_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

bool isPathOnlyDescriptor(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) != 0;
}

bool listXattrNames(int fd, std::vector<std::string>& names)
{
    DescriptorReadScope* scope = readScopeOf(fd);
    if (scope && scope->hasNames) {
        names = scope->names;
        errno = scope->namesErrno;
        return scope->namesListed;
    }
    const bool listed = listedNames([fd](char* list, size_t size) { return rawXattrNames(fd, list, size); }, names);
    if (scope) {
        scope->hasNames = true;
        scope->namesListed = listed;
        scope->namesErrno = listed ? 0 : errno;
        scope->names = names;
    }
    return listed;
}

bool listingShowsAcls(dev_t device, int fd)
{
    return listingShowsAcls(device, [fd](struct statfs& fs) { return ::fstatfs(fd, &fs); });
}

bool listingShowsAclsOf(dev_t device, const std::string& path)
{
    return listingShowsAcls(device, [&path](struct statfs& fs) { return ::statfs(path.c_str(), &fs); });
}

bool listingShowsEveryXattr(dev_t device, int fd) { return listingShowsAcls(device, fd); }

std::vector<std::string> xattrNames(int fd)
{
    std::vector<std::string> names;
    if (!listXattrNames(fd, names))
        names.clear();
    return names;
}

bool listXattrNamesOf(const std::string& path, std::vector<std::string>& names)
{
    return listedNames([&path](char* list, size_t size) { return ::listxattr(path.c_str(), list, size); }, names);
}

bool listEntryXattrNames(const std::string& path, std::vector<std::string>& names)
{
    return listedNames([&path](char* list, size_t size) { return ::llistxattr(path.c_str(), list, size); }, names);
}

bool listEntryXattrNamesAt(int at, const char* relative, const std::string& path, std::vector<std::string>& names)
{
    // listxattrat (Linux 6.13; one number on every architecture) looks up only the last name; older kernels walk
    // the whole path.
    constexpr long kListXattrAt = 465;
    static std::atomic<bool> unsupported{false};
    if (!unsupported.load(std::memory_order_relaxed)) {
        auto listAt = [at, relative](char* list, size_t size) {
            return static_cast<ssize_t>(::syscall(kListXattrAt, at, relative, AT_SYMLINK_NOFOLLOW, list, size));
        };
        const bool listed = listedNames(listAt, names);
        // A kernel without it answers ENOSYS; a container's filter of calls it does not know, ENOSYS or EPERM.
        if (listed || (errno != ENOSYS && errno != EPERM))
            return listed;
        unsupported.store(true, std::memory_order_relaxed);
    }
    return listEntryXattrNames(path, names);
}

std::vector<std::string> xattrNamesOf(const std::string& path)
{
    std::vector<std::string> names;
    if (!listXattrNamesOf(path, names))
        names.clear();
    return names;
}

bool readXattr(int fd, const char* name, std::vector<uint8_t>& value, bool& present)
{
    present = false;
    // Most values fit the first buffer: asking for the size first would cost every value one more call.
    value.resize(kFirstValueSize);
    ssize_t got = getValue(fd, name, value.data(), value.size());
    while (got < 0 && errno == ERANGE) {
        ssize_t size = getValue(fd, name, nullptr, 0);
        if (size < 0)
            break;
        value.resize(static_cast<size_t>(size));
        got = getValue(fd, name, value.data(), value.size()); // ERANGE: grown in between, ask again
    }
    if (got < 0) {
        value.clear();
        return errno == ENODATA || errno == ENOTSUP;
    }
    value.resize(static_cast<size_t>(got));
    present = true;
    return true;
}

bool isExtendedAttributeName(const std::string& name)
{
    return name.compare(0, 7, "system.") != 0 &&
           name.compare(0, std::strlen(kPrivateXattrPrefix), kPrivateXattrPrefix) != 0;
}

} // namespace platform
