#include "hostagents/platform/platform_root.h"

#include <cstdlib>

namespace platform {

std::string platformRoot()
{
    const char* env = std::getenv(kPlatformRootVariable);
    std::string root = (env && *env) ? env : kDefaultPlatformRoot;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::string platformPath(const std::string& relative)
{
    std::string root = platformRoot();
    if (relative.empty())
        return root;
    return root + (relative.front() == '/' ? "" : "/") + relative;
}

} // namespace platform
