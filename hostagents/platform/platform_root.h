#pragma once
// The folder in which the platform layer keeps everything it simulates (registry, disks, services ...).
#include <string>

namespace platform {

// The default platform root, used when ZUROZIRA_PLATFORM_ROOT is not set.
inline constexpr const char* kDefaultPlatformRoot = "/var/lib/zurozira/platform";
// The environment variable that names another root.
inline constexpr const char* kPlatformRootVariable = "ZUROZIRA_PLATFORM_ROOT";

// ZUROZIRA_PLATFORM_ROOT, else the default; read on every call so a test can point the process elsewhere.
std::string platformRoot();

// platformRoot() joined with a relative path ("registry", "services/db.xml" ...).
std::string platformPath(const std::string& relative);

} // namespace platform
