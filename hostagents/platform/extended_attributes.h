#pragma once
// A file's extended attributes (what NTFS keeps as EAs) as xattrs. Each one is the xattr of its own full name where
// the file system keeps that name and lists it. Where it keeps the name's space out of sight (ntfs-3g takes and
// keeps security.* and trusted.* xattrs, file capabilities among them, yet lists neither) or not at all, the
// attribute is carried as the xattr "user.zurozira.ea.<full name>": the layer's own space, which holds no user
// attribute of the file and which tools comparing trees leave out, so no reader takes it for one. Shared by the
// layer's EA calls (file_io.h) and its backup stream (file_streams.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kCarriedEaPrefix = "user.zurozira.ea.";

struct ExtendedAttribute {
    std::string name;
    std::vector<uint8_t> value;
};

// The file's extended attributes from its xattr listing `names` (xattrNames), in byte order of their names, whatever
// order the file system lists them in: every listed extended attribute (isExtendedAttributeName) and every carried
// one, unless the xattr of its own name is listed too. False with errno when a value cannot be read.
bool readExtendedAttributes(int fd, const std::vector<std::string>& names, std::vector<ExtendedAttribute>& eas);
// Sets one by its own name (a carried copy goes) on a file system whose listings name every xattr it keeps
// (listingShowsEveryXattr) and that takes the name; carried where the listings need not name it, or where the file
// system refuses the name's space or length. A user attribute is never carried: where no user xattr fits, the
// carried form fits neither. 0, or the errno of the failure: EOPNOTSUPP when the file system keeps the attribute in
// neither form, ERANGE when its name is too long to be carried, EPERM where the process may not set a name of its
// space.
int setExtendedAttribute(int fd, const std::string& name, const uint8_t* value, size_t size);
// Removes one in both forms: 0, also when it was not there; else the errno.
int removeExtendedAttribute(int fd, const std::string& name);

} // namespace platform
