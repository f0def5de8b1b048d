#pragma once
// The folder in which the platform layer keeps everything it simulates (registry, disks, services ...).
#include <string>

namespace platform {

// The default platform root, used when ZUROZIRA_PLATFORM_ROOT is not set.
inline constexpr const char* kDefaultPlatformRoot = "/var/lib/zurozira/platform";
// The environment variable that names another root.
inline constexpr const char* kPlatformRootVariable = "ZUROZIRA_PLATFORM_ROOT";

// getenv(kPlatformRootVariable): the same pointer, without a walk of the environment while it stays as it was.
const char* platformRootVariable();

// ZUROZIRA_PLATFORM_ROOT, else the default; read on every call so a test can point the process elsewhere.
std::string platformRoot();

// The same text, kept for the calling thread while the variable stays as it was: for the checks each file call
// makes, which would otherwise build the text again every time.
const std::string& currentPlatformRoot();

// Whether linuxPath lies under platformPath(relative) (relative given with its trailing "/" when only what is
// inside counts), and where below it the rest begins; compared in place, without building that path.
bool underPlatformPath(const std::string& linuxPath, const char* relative, size_t* restFrom = nullptr);

// platformRoot() joined with a relative path ("registry", "services/db.xml" ...).
std::string platformPath(const std::string& relative);

} // namespace platform
