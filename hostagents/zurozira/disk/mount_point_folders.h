#pragma once
// Folder operations that the disk manager's mount points rest on: whether a folder is a mount point or a stale one,
// and creating or removing a folder with its parents. Paths are Windows paths.
#include <cstdint>
#include <string>

// The reparse tag that the listing of the path reports (symbolic link, mount point ...); 0 for a path that is no
// reparse point or cannot be found.
uint32_t reparseTagOf(const std::string& path);

// Whether the folder (one trailing backslash ignored) is a reparse point whose listing reports the tag of volume
// mount points and junctions.
bool isMountPointReparse(const std::string& path);

// Whether the folder is a mount point whose volume is gone: a reparse point that is neither a link nor a readable
// mount point, whose mount-point volume name no longer leads to a volume.
bool isStaleMountPoint(const std::string& path);

// Creates the folder and its missing parents; a drive ("C", "C:", "C:\") is there already. 0, E_FAIL for an empty
// path, or the Win32 failure as an HRESULT (an existing folder is no failure).
int createDirectoryRecursive(const std::wstring& path);

// Removes the folder and then each parent that it leaves empty, never a drive root and never a mount point; a
// missing folder starts with its parent. 0, or -1 when a removal failed.
int deleteDirectoryRecursive(const std::string& path);

// Whether the folder exists and has no entries (links followed).
bool isEmptyFolder(const std::string& path);
