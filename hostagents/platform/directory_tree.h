#pragma once
// Removing a folder with everything in it (what "rmdir /s /q" and SHFileOperation's delete do), on a Windows path.
#include <string>
#include <vector>

namespace platform {

// Removes the folder, its files and its sub-folders; symbolic links are removed, never followed. Refuses (false,
// ERROR_ACCESS_DENIED) a path that maps to a drive's, share's or device's own folder or to the platform root
// itself, and (false, ERROR_INVALID_PARAMETER) an empty or relative path. A folder that does not exist gives
// false with ERROR_FILE_NOT_FOUND. False with the last error set when anything could not be removed.
// Fault name "RemoveDirectoryTree".
bool removeDirectoryTree(const std::string& windowsPath);

// Deletes every file below a folder and keeps the folders (what "del /S /Q" does), or the one file the path names.
// Symbolic links are files here: each is removed itself, never followed, and the walk never goes through one. The
// Windows paths of the entries removed are appended to `deleted`, in the order removed. Same refusals and
// ERROR_FILE_NOT_FOUND as removeDirectoryTree; a tree changed under the walk (a folder moved) stops it. False with
// the last error set when anything could not be removed; what was removed is listed all the same.
// Fault name "DeleteFilesInTree".
bool deleteFilesInTree(const std::string& windowsPath, std::vector<std::string>& deleted);

} // namespace platform
