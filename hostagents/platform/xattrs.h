#pragma once
// The xattrs that carry what NTFS keeps beside a file's data (file_streams.h lists them), read through an open
// descriptor. Shared by the layer's backup stream and its stream and extended-attribute calls.
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace platform {

inline constexpr const char* kStreamXattrPrefix = "user.zurozira.stream.";
inline constexpr const char* kPrivateXattrPrefix = "user.zurozira.";

// The descriptor's entry in /proc: names the open file whatever its path, without following anything further.
std::string descriptorPath(int fd);
// Whether the descriptor was opened for its path only (O_PATH: a symbolic link itself, or a file opened for its
// metadata alone); such a descriptor reaches xattrs, modes and times only through descriptorPath.
bool isPathOnlyDescriptor(int fd);

// A status of a descriptor read with statx: the fields asked (0: none read) and the answer.
struct DescriptorStatx {
    unsigned asked = 0;
    struct statx status {};
};

// While one lasts, this thread's calls of this layer read one descriptor's status (descriptorStatus) and the names
// of its xattrs (listXattrNames, xattrNames) once: a caller that asks several questions of one open file in a row
// (its information, streams, extended attributes and security) pays for one look. For reading: a change made to
// the file meanwhile is not seen. An inner scope (of another descriptor) hides the outer one until it ends.
class DescriptorReadScope {
public:
    explicit DescriptorReadScope(int fd);
    ~DescriptorReadScope();
    DescriptorReadScope(const DescriptorReadScope&) = delete;
    DescriptorReadScope& operator=(const DescriptorReadScope&) = delete;

    const int fd;
    bool hasStatus = false;
    struct stat status {};
    DescriptorStatx statx; // the same status as statx, when it was read so
    bool hasNames = false;
    bool namesListed = false; // the listing's answer; namesErrno its errno when it failed
    int namesErrno = 0;
    std::vector<std::string> names;

private:
    DescriptorReadScope* outer_;
};
// fstat, or the status the descriptor's read scope holds (which then keeps what fstat read).
bool descriptorStatus(int fd, struct stat& st);
// Gives the descriptor's read scope, if there is one, a status the caller read of it.
void keepDescriptorStatus(int fd, const struct stat& st);
// The same for a status read with statx (and as the stat it holds).
void keepDescriptorStatx(int fd, const DescriptorStatx& stx);
// The statx the descriptor's read scope holds, when it holds one that answers every field of mask.
bool scopedStatx(int fd, unsigned mask, struct statx& stx);

// The names of the descriptor's xattrs (also of one opened for its path only); empty when it has none or they cannot be listed.
std::vector<std::string> xattrNames(int fd);
// The same, false with errno when they cannot be listed (a file system without xattrs lists none).
bool listXattrNames(int fd, std::vector<std::string>& names);
// The same for a path (followed when it is a link: /proc/self/fd/N names the descriptor's own file).
std::vector<std::string> xattrNamesOf(const std::string& path);
// The same, false with errno when they cannot be listed.
bool listXattrNamesOf(const std::string& path, std::vector<std::string>& names);
// The same for the entry a path names itself (a link is not followed).
bool listEntryXattrNames(const std::string& path, std::vector<std::string>& names);
// The same for the entry named relative to a folder's descriptor (at; path names the same entry whole, for kernels
// that cannot list xattrs relative to a folder).
bool listEntryXattrNamesAt(int at, const char* relative, const std::string& path, std::vector<std::string>& names);
// Whether a listing of a file on this device names the POSIX ACLs the file carries. The kernel's own disk and
// memory file systems list the ACL xattrs they keep; FUSE ones (ntfs-3g) and network ones keep ACLs they never
// list, so there an absent name says nothing. The descriptor or path names a file of the device, for a file system
// not yet known; one that cannot be examined answers false (read the ACLs).
bool listingShowsAcls(dev_t device, int fd);
bool listingShowsAclsOf(dev_t device, const std::string& path);
// Whether a listing of a file on this device names every xattr the file keeps: the same file systems' do; ntfs-3g
// keeps security.* and trusted.* xattrs that it never lists.
bool listingShowsEveryXattr(dev_t device, int fd);
// False only for a failure other than a missing attribute (errno set); present tells whether it exists. Also for a
// descriptor opened for its path only.
bool readXattr(int fd, const char* name, std::vector<uint8_t>& value, bool& present);
// Whether an entry of this kind (a stat mode) can carry the layer's xattrs: files and folders can; symbolic links,
// named pipes, sockets and devices cannot (Linux keeps user xattrs off them), so what those would hold (a creation
// time, stored attribute bits) is derived from the entry instead.
bool takesUserXattrs(uint32_t mode);
// Whether an xattr is one of the file's extended attributes: neither the ACLs' "system." space nor the layer's own
// "user.zurozira." one.
bool isExtendedAttributeName(const std::string& name);

} // namespace platform
