/*
 * Finds the executable's path through the /proc/self/exe link; readlink writes no terminator, so
 * the string is built from the returned length.
 */
#include "hostagents/platform/module_file.h"

#include "hostagents/platform/last_error.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace platform {

std::string moduleFileName()
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        setLastErrorFromErrno(errno);
        return {};
    }
    return std::string(buffer, static_cast<size_t>(n));
}

} // namespace platform
