#pragma once
// The rules that a folder named by a request must meet before the disk manager creates it or mounts a volume on
// it: requested staging mount points, the folders of volume maps and the mount-point options of a restore.
#include <string>

// The text with every doubled backslash made single (repeated until none is left) and trailing backslashes removed.
std::string normaliseMountPath(const std::string& path);

// Longer than three characters and beginning with a letter, ':' and '\' (a folder below a drive root).
bool isDriveFolderPath(const std::string& path);

// A request may name a folder only by its plain path: none of its parts is "." or "..", and none of the parts that
// exist is a symbolic link or junction (a volume mount point, even a stale one, is fine), so that a request cannot
// lead the agent's folders and mounts out of the place it names. False otherwise.
bool isPlainMountPath(const std::string& path);

// Whether the path is the folder or lies below it, compared part by part without regard to case, as Windows
// compares paths: C:\Windows\talk is not below C:\Windows\tal. "/" counts as "\"; trailing separators and doubled
// ones do not count. A path or folder with a "." or ".." part, or an empty folder, is never within.
bool isWithinFolder(const std::string& path, const std::string& folder);
