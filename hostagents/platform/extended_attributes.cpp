#include "hostagents/platform/extended_attributes.h"

#include "hostagents/platform/xattrs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace platform {

namespace {

const size_t kCarriedPrefixLength = std::strlen(kCarriedEaPrefix);

bool isCarried(const std::string& xattr) { return xattr.compare(0, kCarriedPrefixLength, kCarriedEaPrefix) == 0; }

// A file system that keeps user xattrs at all lists every one it keeps.
bool inUserSpace(const std::string& name) { return name.compare(0, 5, "user.") == 0; }

bool listed(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The file system refuses the name itself, not the write: it has no room for the name's space (EOPNOTSUPP) or takes no
// name that long (ERANGE, ENAMETOOLONG; ntfs-3g answers ENOENT, then EEXIST, for a name too long for the stream it
// keeps an xattr in). The carried form may still fit.
bool refusesName(int error)
{
    return error == EOPNOTSUPP || error == ERANGE || error == ENAMETOOLONG || error == ENOENT || error == EEXIST;
}

int removed(const std::string& path, const std::string& xattr)
{
    // A name the file system refuses cannot be there.
    if (::removexattr(path.c_str(), xattr.c_str()) != 0 && errno != ENODATA && !refusesName(errno))
        return errno;
    return 0;
}

} // namespace

bool readExtendedAttributes(int fd, const std::vector<std::string>& names, std::vector<ExtendedAttribute>& eas)
{
    eas.clear();
    for (const std::string& xattr : names) {
        std::string name;
        if (isExtendedAttributeName(xattr)) {
            name = xattr;
        } else if (isCarried(xattr)) {
            name = xattr.substr(kCarriedPrefixLength);
            if (name.empty() || !isExtendedAttributeName(name) || listed(names, name))
                continue;
        } else {
            continue;
        }
        ExtendedAttribute ea;
        bool present;
        if (!readXattr(fd, xattr.c_str(), ea.value, present))
            return false;
        if (!present)
            continue; // removed in between
        ea.name = std::move(name);
        eas.push_back(std::move(ea));
    }
    std::sort(eas.begin(), eas.end(),
              [](const ExtendedAttribute& a, const ExtendedAttribute& b) { return a.name < b.name; });
    return true;
}

int setExtendedAttribute(int fd, const std::string& name, const uint8_t* value, size_t size)
{
    // A folder's descriptor is read-only; its xattrs change through its path.
    const std::string self = descriptorPath(fd);
    const std::string carried = kCarriedEaPrefix + name;
    if (!inUserSpace(name)) {
        // Where listings need not name what the file keeps, an attribute kept by its own name would be found by no
        // reader (ntfs-3g, moreover, leaves a stray "user.nt" stream behind for a name too long for its own form).
        struct stat st {};
        if (!descriptorStatus(fd, st))
            return errno;
        if (!listingShowsEveryXattr(st.st_dev, fd))
            return ::setxattr(self.c_str(), carried.c_str(), value, size, 0) == 0 ? 0 : errno;
    }
    if (::setxattr(self.c_str(), name.c_str(), value, size, 0) == 0)
        return inUserSpace(name) ? 0 : removed(self, carried);
    if (!refusesName(errno) || inUserSpace(name))
        return errno;
    return ::setxattr(self.c_str(), carried.c_str(), value, size, 0) == 0 ? 0 : errno;
}

int removeExtendedAttribute(int fd, const std::string& name)
{
    const std::string self = descriptorPath(fd);
    if (int error = removed(self, name))
        return error;
    return inUserSpace(name) ? 0 : removed(self, kCarriedEaPrefix + name);
}

} // namespace platform
