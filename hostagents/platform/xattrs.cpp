#include "hostagents/platform/xattrs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace platform {

namespace {

// A path-only descriptor (a link or a special file opened for its metadata) refuses the descriptor forms with
// EBADF; asking for the descriptor's kind first would cost every call one more system call.
bool refusedAsPathOnly(ssize_t result, int fd) { return result < 0 && errno == EBADF && isPathOnlyDescriptor(fd); }

ssize_t listNames(int fd, char* list, size_t size)
{
    ssize_t result = ::flistxattr(fd, list, size);
    return refusedAsPathOnly(result, fd) ? ::listxattr(descriptorPath(fd).c_str(), list, size) : result;
}

ssize_t getValue(int fd, const char* name, void* value, size_t size)
{
    ssize_t result = ::fgetxattr(fd, name, value, size);
    return refusedAsPathOnly(result, fd) ? ::getxattr(descriptorPath(fd).c_str(), name, value, size) : result;
}

} // namespace

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool takesUserXattrs(uint32_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

bool isPathOnlyDescriptor(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) != 0;
}

std::vector<std::string> xattrNames(int fd)
{
    std::vector<std::string> names;
    for (;;) {
        ssize_t size = listNames(fd, nullptr, 0);
        if (size <= 0)
            return names;
        std::string list(static_cast<size_t>(size), '\0');
        size = listNames(fd, list.data(), list.size());
        if (size < 0 && errno == ERANGE)
            continue; // grown in between: ask again
        if (size <= 0)
            return names;
        list.resize(static_cast<size_t>(size));
        for (size_t pos = 0; pos < list.size();) {
            size_t end = list.find('\0', pos);
            if (end == std::string::npos)
                end = list.size();
            if (end > pos)
                names.push_back(list.substr(pos, end - pos));
            pos = end + 1;
        }
        return names;
    }
}

bool readXattr(int fd, const char* name, std::vector<uint8_t>& value, bool& present)
{
    present = false;
    value.clear();
    for (;;) {
        ssize_t size = getValue(fd, name, nullptr, 0);
        if (size < 0)
            return errno == ENODATA || errno == ENOTSUP;
        value.resize(static_cast<size_t>(size));
        ssize_t got = getValue(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            present = true;
            return true;
        }
        if (errno != ERANGE) // grown in between: ask again
            return false;
    }
}

bool isExtendedAttributeName(const std::string& name)
{
    return name.compare(0, 7, "system.") != 0 &&
           name.compare(0, std::strlen(kPrivateXattrPrefix), kPrivateXattrPrefix) != 0;
}

} // namespace platform
