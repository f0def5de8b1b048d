#pragma once
// Where a Windows path lies on this machine. The agent speaks Windows paths; this is the one place that turns them
// into Linux paths under the platform root, and back:
//   C:\x\y                        <root>/drives/C/x/y       (drive letter folded to upper case)
//   \\?\C:\x, \\.\C:               <root>/drives/C/x, <root>/drives/C
//   \\?\Volume{GUID}\x             the volume's folder (volumes.xml), else <root>/drives/Volume{GUID}/x
//   \\server\share\x, \\?\UNC\...  <root>/unc/server/share/x
//   \\?\GLOBALROOT\Device\X\y      <root>/devices/X/y
//   \x (root of the current drive) <root>/drives/C/x
//   relative paths                 relative Linux paths (separators turned into "/")
// volumes.xml under the root may give a drive letter or a volume GUID a folder of its own:
//   <volumes><volume guid="{...}" letter="D" folder="/abs/or/root-relative"/></volumes>
// "." and ".." are resolved on the text and never climb above the drive, share or device folder, except in a "\\?\"
// path: Windows leaves those to the file system, which takes no such name, so the path maps to nothing (empty).
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The Linux path for a Windows path (wide or UTF-8 narrow). An empty path gives an empty result.
std::string hostPath(const std::wstring& windowsPath);
std::string hostPath(const std::string& windowsPath);

// The longest path Windows takes, in UTF-16 units (the "\\?\" form's limit).
constexpr size_t kLongestWindowsPath = 32767;

// Whether a Windows path is longer than Windows takes.
bool pastWindowsPathLimit(const std::wstring& windowsPath);

// The Linux path of a path that a file call names, as hostPath gives it; empty, with the last error and errno set,
// when it maps to nothing (ERROR_PATH_NOT_FOUND, ENOENT) or is longer than Windows takes (ERROR_FILENAME_EXCED_RANGE,
// ENAMETOOLONG). Its length may be past the kernel's limit: path_at.h reaches it.
std::string fileCallPath(const std::wstring& windowsPath);
std::string fileCallPath(const std::string& windowsPath);

// The Linux paths of many Windows paths, as hostPath gives each, with the given elements of volumes.xml
// (readVolumeElements) standing for the file.
std::vector<std::string> hostPaths(const std::vector<std::wstring>& windowsPaths,
                                   const std::vector<std::string>& volumeElements);

// The Windows path for a Linux path under the platform root's drives/, unc/ or devices/ folders or a folder of
// volumes.xml; false when the path lies elsewhere.
bool windowsPathFromHost(const std::string& linuxPath, std::wstring& windowsPath);

// The folder that stands for a drive letter (with or without ":"), e.g. L"c" -> <root>/drives/C.
std::string driveFolder(wchar_t letter);

} // namespace platform
