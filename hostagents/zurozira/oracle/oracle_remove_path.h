#pragma once
// Removal of a path the Oracle code made or was handed by a script: a file, a link or a folder with its contents.
#include <string>

namespace OracleUtil {

// Removes a file or a link itself, or a folder with everything in it; a link is never followed. A path that is not
// there is left alone (true). False, logged at WARN, when anything could not be removed.
bool removePath(const std::string& path);

} // namespace OracleUtil
