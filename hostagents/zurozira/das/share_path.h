#pragma once
// Which UNC paths name a share to back up: \\server\share, or a folder below it, in the short or the long
// (\\?\UNC\) form. A path that could lead out of the share it names ("." or ".." as a component, "/" which
// Windows also takes as a separator) or that has an empty component is none.
#include <string>

bool isSharePath(const std::string& path);
