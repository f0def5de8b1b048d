#pragma once
// The folders Windows names for a program: GetWindowsDirectoryW, GetTempPathW and the common application data
// folder. Every host has its Windows folder on C:; here that is drives/C/Windows under the platform root
// (zur-seed-platform makes it, as installing Windows would).
#include <string>

namespace platform {

// GetWindowsDirectoryW: "C:\Windows", the folder's path without a trailing backslash. The folder itself may be
// missing from a bare platform root; callers that create something below it see that failure then.
std::wstring getWindowsDirectoryW();

// GetTempPathW of the agent's account (SYSTEM's): "C:\Windows\Temp\", with its trailing backslash. The folder is
// the agent's alone: it is made when missing and kept at mode 0700, so that no other local user can plant, swap or
// read what the agent writes there. A folder that cannot be made so (a link in its place, another owner) is
// refused: false with the last error set. Fault point "GetTempPathW".
bool getTempPathW(std::wstring& path);

// SHGetFolderPathW(CSIDL_COMMON_APPDATA): "C:\ProgramData", without a trailing backslash. Fault point
// "SHGetFolderPathW".
bool getCommonAppDataFolder(std::wstring& path);

} // namespace platform
