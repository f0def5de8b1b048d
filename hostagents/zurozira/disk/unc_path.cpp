#include "hostagents/zurozira/disk/unc_path.h"

namespace {

const std::string kLongUncPrefix = "\\\\?\\UNC\\";

} // namespace

bool isUncPath(const std::string& path)
{
    if (path.compare(0, kLongUncPrefix.size(), kLongUncPrefix) == 0)
        return true;
    // Two characters or fewer after the "\\" (\\ab) make no network path.
    return path.size() > 4 && path[0] == '\\' && path[1] == '\\' && path[2] != '?' && path[2] != '.';
}

void toShortUncPath(std::string& path)
{
    size_t at = path.find(kLongUncPrefix);
    if (at != std::string::npos)
        path.replace(at, kLongUncPrefix.size(), "\\\\");
}
