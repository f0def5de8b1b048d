#include "hostagents/platform/directory_tree.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/win32_errors.h"

#include <filesystem>
#include <system_error>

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

} // namespace

bool removeDirectoryTree(const std::string& windowsPath)
{
    if (auto code = injectedFault("RemoveDirectoryTree")) {
        setLastError(*code);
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
    std::error_code ec;
    fs::file_status status = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(status)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (!fs::is_directory(status)) {
        setLastError(ERROR_DIRECTORY);
        return false;
    }
    fs::remove_all(folder, ec);
    if (ec) {
        setLastError(win32FromErrno(ec.value()));
        return false;
    }
    return true;
}

} // namespace platform
