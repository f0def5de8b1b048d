#include "hostagents/platform/directory_tree.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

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

} // namespace

bool removeDirectoryTree(const std::string& windowsPath)
{
    if (auto code = injectedFault("RemoveDirectoryTree")) {
        setLastError(*code);
        return false;
    }
    if (pastWindowsPathLimit(fromUtf8(windowsPath))) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const std::string mapped = hostPath(windowsPath);
    if (mapped.empty() || mapped.front() != '/') {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    fs::path folder(mapped);
    while (folder.has_relative_path() && folder.filename().empty())
        folder = folder.parent_path(); // a trailing separator
    if (isProtectedFolder(folder)) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const std::string host = folder.string();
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
