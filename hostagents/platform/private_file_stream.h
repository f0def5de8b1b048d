#pragma once
// Files the agent keeps for itself under folders it owns (what an appliance sends for a job): created readable by
// the agent's account alone, and never through a symbolic link that someone put in the file's place.
#include <cstdio>
#include <string>

namespace platform {

// fopen "w+" on a Windows path (narrow UTF-8): a new file of mode 0600, made under a name of its own in the same
// folder and renamed into place, so that it replaces a file already there (whoever held that one open never sees
// what is written into this one); a symbolic link as the last element is refused (ERROR_CANT_RESOLVE_FILENAME)
// rather than followed; never inherited by child processes. Null with the last error set. Fault point "CreatePrivateFileStream".
FILE* createPrivateFileStream(const std::string& path);

} // namespace platform
