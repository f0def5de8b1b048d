#pragma once
// The folders Windows names for a program: GetWindowsDirectoryW. Every host has its Windows folder on C:; here that
// is drives/C/Windows under the platform root (zur-seed-platform makes it, as installing Windows would).
#include <string>

namespace platform {

// GetWindowsDirectoryW: "C:\Windows", the folder's path without a trailing backslash. The folder itself may be
// missing from a bare platform root; callers that create something below it see that failure then.
std::wstring getWindowsDirectoryW();

} // namespace platform
