#pragma once
// Lists of Windows paths in which a file name may be a wildcard pattern, as the agent keeps them for files it made.
#include <string>
#include <vector>

// Each path with doubled backslashes made single; a path whose last element holds "*" or "?" stands for the
// entries of its folder that match it ("." and ".." never), any other path for itself. A path with a "." or ".."
// element is left out with a WARN: it could name something outside the folder it seems to.
std::vector<std::string> expandWildcardPaths(const std::vector<std::string>& paths);
