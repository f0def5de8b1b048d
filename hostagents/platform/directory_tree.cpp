#include "hostagents/platform/directory_tree.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/host_names.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

// The folders that stand for whole drives, shares and devices, and the root itself: removing one of them is
// never what a caller that names an installation folder meant.
bool isProtectedFolder(const fs::path& folder)
{
    const fs::path root = fs::path(platformRoot()).lexically_normal();
    const fs::path normal = folder.lexically_normal();
    if (normal == root || normal.parent_path() == root)
        return true;
    const fs::path parent = normal.parent_path();
    if (parent.parent_path() == root) {
        const std::string area = parent.filename().string();
        return area == "drives" || area == "devices" || area == "unc";
    }
    // A share: <root>/unc/<server>/<share>.
    return parent.parent_path().parent_path() == root && parent.parent_path().filename() == "unc";
}

// Removes everything in the folder (whose descriptor it takes over), one folder level open at a time however deep
// the tree: the walk goes down into the first sub-folder a listing shows and back up through "..", which must be the
// folder it came down from (else something moved the tree meanwhile, and the removal stops). Links are removed,
// never followed. False with errno.
bool removeContents(int top)
{
    struct Level {
        std::string name; // of the folder gone down into
        dev_t device;     // of the folder it lies in
        ino_t inode;
    };
    std::vector<Level> below;
    int dir = top;
    auto failed = [&dir] {
        const int err = errno;
        ::close(dir);
        errno = err;
        return false;
    };
    for (;;) {
        const int listing = ::dup(dir);
        DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!entries) {
            if (listing >= 0)
                ::close(listing);
            return failed();
        }
        ::rewinddir(entries);
        std::string subfolder;
        errno = 0;
        while (struct dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                break;
            }
            if (S_ISDIR(st.st_mode)) {
                if (subfolder.empty())
                    subfolder = name;
            } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
                break;
            }
            errno = 0;
        }
        const int err = errno;
        ::closedir(entries);
        if (err != 0) {
            errno = err;
            return failed();
        }
        if (!subfolder.empty()) {
            struct stat here {};
            const int inner = ::openat(dir, subfolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0 || ::fstat(dir, &here) != 0) {
                if (inner >= 0)
                    ::close(inner);
                return failed();
            }
            below.push_back({subfolder, here.st_dev, here.st_ino});
            ::close(dir);
            dir = inner;
            continue;
        }
        if (below.empty()) {
            ::close(dir);
            return true;
        }
        const Level level = below.back();
        below.pop_back();
        const int outer = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = outer;
        if (dir < 0)
            return false;
        struct stat there {};
        if (::fstat(dir, &there) != 0)
            return failed();
        if (there.st_dev != level.device || there.st_ino != level.inode) {
            errno = ESTALE;
            return failed();
        }
        if (::unlinkat(dir, level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return failed();
    }
}

// The files below the folder (whose descriptor it takes over) removed, its folders kept, one folder level open at a
// time: each level's sub-folders are listed, then visited in turn, the walk coming back up through "..", which must
// be the folder it came down from. False with errno.
bool deleteFilesBelow(int top, const std::string& windowsFolder, std::vector<std::string>& deleted)
{
    struct Level {
        std::string windowsPath;
        dev_t device;
        ino_t inode;
        std::vector<std::string> subfolders; // still to visit, last first
    };
    std::vector<Level> levels;
    int dir = top;
    auto failed = [&dir] {
        const int err = errno;
        ::close(dir);
        errno = err;
        return false;
    };
    std::string here = windowsFolder;
    for (;;) {
        struct stat self {};
        const int listing = ::dup(dir);
        DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!entries || ::fstat(dir, &self) != 0) {
            if (entries)
                ::closedir(entries);
            else if (listing >= 0)
                ::close(listing);
            return failed();
        }
        Level level{here, self.st_dev, self.st_ino, {}};
        FolderNames names(std::string(), dir);
        errno = 0;
        while (struct dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                break;
            }
            if (S_ISDIR(st.st_mode)) {
                level.subfolders.push_back(name);
            } else if (::unlinkat(dir, name.c_str(), 0) == 0) {
                deleted.push_back(here + "\\" + names.narrowWindowsName(name));
            } else if (errno != ENOENT) {
                break;
            }
            errno = 0;
        }
        const int err = errno;
        ::closedir(entries);
        if (err != 0) {
            errno = err;
            return failed();
        }
        std::reverse(level.subfolders.begin(), level.subfolders.end());
        levels.push_back(std::move(level));
        // Down into the next folder still to visit, going up as far as needed to find one.
        for (;;) {
            Level& current = levels.back();
            if (!current.subfolders.empty()) {
                const std::string name = current.subfolders.back();
                current.subfolders.pop_back();
                const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0) {
                    if (errno == ENOENT)
                        continue;
                    return failed();
                }
                here = current.windowsPath + "\\" + FolderNames(std::string(), dir).narrowWindowsName(name);
                ::close(dir);
                dir = inner;
                break;
            }
            levels.pop_back();
            if (levels.empty()) {
                ::close(dir);
                return true;
            }
            const int outer = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(dir);
            dir = outer;
            if (dir < 0)
                return false;
            struct stat there {};
            if (::fstat(dir, &there) != 0)
                return failed();
            if (there.st_dev != levels.back().device || there.st_ino != levels.back().inode) {
                errno = ESTALE;
                return failed();
            }
        }
    }
}

// The folder a tree call names, refused as removeDirectoryTree refuses it: empty with the last error set.
std::string treeFolder(const std::string& windowsPath)
{
    if (pastWindowsPathLimit(fromUtf8(windowsPath))) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    const std::string mapped = hostPath(windowsPath);
    if (mapped.empty() || mapped.front() != '/') {
        setLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    fs::path folder(mapped);
    while (folder.has_relative_path() && folder.filename().empty())
        folder = folder.parent_path(); // a trailing separator
    if (isProtectedFolder(folder)) {
        setLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    return folder.string();
}

} // namespace

bool deleteFilesInTree(const std::string& windowsPath, std::vector<std::string>& deleted)
{
    if (auto code = injectedFault("DeleteFilesInTree")) {
        setLastError(*code);
        return false;
    }
    const std::string host = treeFolder(windowsPath);
    if (host.empty())
        return false;
    std::string shown = windowsPath;
    while (shown.size() > 1 && (shown.back() == '\\' || shown.back() == '/'))
        shown.pop_back();
    const PathAt at(host);
    struct stat st {};
    if (!at.reached() || ::fstatat(at.at(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        setLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : win32FromErrno(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(at.at(), at.name(), 0) != 0) {
            setLastError(win32FromErrno(errno));
            return false;
        }
        deleted.push_back(shown);
        return true;
    }
    const int top = ::openat(at.at(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0 || !deleteFilesBelow(top, shown, deleted)) {
        setLastError(win32FromErrno(errno));
        return false;
    }
    return true;
}

bool removeDirectoryTree(const std::string& windowsPath)
{
    if (auto code = injectedFault("RemoveDirectoryTree")) {
        setLastError(*code);
        return false;
    }
    const std::string host = treeFolder(windowsPath);
    if (host.empty())
        return false;
    const PathAt at(host);
    struct stat st {};
    if (!at.reached() || ::fstatat(at.at(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        setLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : win32FromErrno(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        setLastError(ERROR_DIRECTORY);
        return false;
    }
    const int top = ::openat(at.at(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0 || !removeContents(top) || ::unlinkat(at.at(), at.name(), AT_REMOVEDIR) != 0) {
        setLastError(win32FromErrno(errno));
        return false;
    }
    return true;
}

} // namespace platform
