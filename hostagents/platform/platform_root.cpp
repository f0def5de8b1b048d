#include "hostagents/platform/platform_root.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {

const char* platformRootVariable()
{
    // Every file call asks, and getenv walks the whole environment. The entry found is kept with its place in the
    // table, and the table looked through again once it changed: setenv gives a variable it sets a new entry, and
    // a new variable (as putenv does) goes at the end, which moves the end or the table; unsetenv moves the entries
    // behind the one it removes.
    struct Seen {
        char** table = nullptr;
        size_t count = 0;
        size_t slot = SIZE_MAX;
        const char* entry = nullptr;
    };
    thread_local Seen seen;
    static const size_t kNameLength = std::strlen(kPlatformRootVariable);
    char** table = environ;
    if (table != nullptr && table == seen.table) {
        if (seen.entry ? table[seen.slot] == seen.entry : table[seen.count] == nullptr)
            return seen.entry ? seen.entry + kNameLength + 1 : nullptr;
    }
    seen = Seen{table};
    if (table == nullptr)
        return nullptr;
    for (; table[seen.count] != nullptr; ++seen.count) {
        const char* entry = table[seen.count];
        if (seen.entry == nullptr && std::strncmp(entry, kPlatformRootVariable, kNameLength) == 0 &&
            entry[kNameLength] == '=') {
            seen.slot = seen.count;
            seen.entry = entry;
        }
    }
    return seen.entry ? seen.entry + kNameLength + 1 : nullptr;
}

std::string platformRoot()
{
    const char* env = platformRootVariable();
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
    const char* env = platformRootVariable();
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
