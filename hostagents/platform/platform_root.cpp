#include "hostagents/platform/platform_root.h"

#include <cstdlib>
#include <cstring>

namespace platform {

std::string platformRoot()
{
    const char* env = std::getenv(kPlatformRootVariable);
    std::string root = (env && *env) ? env : kDefaultPlatformRoot;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

const std::string& currentPlatformRoot()
{
    thread_local std::string variable;
    thread_local bool variableSet = false;
    thread_local std::string root = platformRoot();
    const char* env = std::getenv(kPlatformRootVariable);
    const bool set = env != nullptr;
    if (set != variableSet || (set && variable != env)) {
        variableSet = set;
        variable = set ? env : "";
        root = platformRoot();
    }
    return root;
}

bool underPlatformPath(const std::string& linuxPath, const char* relative, size_t* restFrom)
{
    const std::string& root = currentPlatformRoot();
    const size_t relativeLength = std::strlen(relative);
    // root + "/" + relative, as platformPath joins them.
    if (linuxPath.size() < root.size() + 1 + relativeLength || linuxPath.compare(0, root.size(), root) != 0 ||
        linuxPath[root.size()] != '/' || linuxPath.compare(root.size() + 1, relativeLength, relative) != 0)
        return false;
    if (restFrom)
        *restFrom = root.size() + 1 + relativeLength;
    return true;
}

std::string platformPath(const std::string& relative)
{
    std::string root = platformRoot();
    if (relative.empty())
        return root;
    return root + (relative.front() == '/' ? "" : "/") + relative;
}

} // namespace platform
