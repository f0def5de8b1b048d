#pragma once
// Removing a folder with everything in it (what "rmdir /s /q" and SHFileOperation's delete do), on a Windows path.
#include <string>

namespace platform {

// Removes the folder, its files and its sub-folders; symbolic links are removed, never followed. Refuses (false,
// ERROR_ACCESS_DENIED) a path that maps to a drive's, share's or device's own folder or to the platform root
// itself, and (false, ERROR_INVALID_PARAMETER) an empty or relative path. A folder that does not exist gives
// false with ERROR_FILE_NOT_FOUND. False with the last error set when anything could not be removed.
// Fault name "RemoveDirectoryTree".
bool removeDirectoryTree(const std::string& windowsPath);

} // namespace platform
