#pragma once
// A Linux path as the kernel's file calls take it. The kernel takes a whole path only below PATH_MAX bytes, while a
// Windows path reaches 32,767 UTF-16 units (path_mapping.h refuses longer ones). A longer path is reached from a
// descriptor of its folder: the folder is opened a stretch at a time, each stretch below the limit and resolved as
// the whole path would be (every link on the way followed, as the kernel follows the links inside a path), and the
// last name is left to the call, which keeps its own rule about a final link (AT_SYMLINK_NOFOLLOW, O_NOFOLLOW).
// A short path costs nothing: at() is the base (AT_FDCWD) and name() the path itself. Two descriptors at most are
// open while the folder is opened, one while the object lives.
#include <dirent.h>
#include <fcntl.h>
#include <string>

namespace platform {

class PathAt {
public:
    // The path must outlive the object; a relative one is taken from base (a folder's descriptor).
    explicit PathAt(const std::string& path, int base = AT_FDCWD);
    ~PathAt();
    PathAt(const PathAt&) = delete;
    PathAt& operator=(const PathAt&) = delete;

    // False, with errno set as a call on the whole path would have set it (ENOENT, ENOTDIR, EACCES, ELOOP ...), when
    // the folder of a long path cannot be opened; then nothing below may be used.
    bool reached() const;
    // The folder's descriptor (base for a short path) and the name below it, for the *at calls.
    int at() const { return at_; }
    const char* name() const { return name_; }
    // The same entry as one path, for the calls that have no *at form (xattrs by path, statfs, inotify, fopen): the
    // path itself, or the folder's descriptor in /proc followed by the last name (the descriptor leads to its folder
    // whatever that folder's path; a final link is followed or not as the call decides).
    const char* path() const { return path_; }

private:
    int at_;
    bool owned_ = false;
    int error_ = 0;
    const char* name_;
    const char* path_;
    std::string procPath_;
};

// opendir of the folder the path names (a final link followed, as opendir follows it); nullptr with errno.
DIR* openListing(const PathAt& folder);

// Whether the kernel refuses the path whole (ENAMETOOLONG): PATH_MAX bytes or more.
bool pastHostPathLimit(const std::string& path);

} // namespace platform
