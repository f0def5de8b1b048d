#pragma once
// Network paths in the forms the agent meets them: \\server\share\... and the long form \\?\UNC\server\share\....
#include <string>

// True for a path beginning with "\\?\UNC\", and for one longer than 3 characters that begins with "\\" and whose
// third character is neither '?' nor '.' (so \\?\C:\x and \\.\device paths are no network paths).
bool isUncPath(const std::string& path);
// Replaces the first "\\?\UNC\" in the path by "\\".
void toShortUncPath(std::string& path);
