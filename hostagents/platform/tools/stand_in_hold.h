#pragma once
// A stand-in's run that lasts as long as a test needs it to: while the platform root holds the FIFO, the run says
// so (its record line) and waits until something has opened the FIFO for writing and closed it. A test holds a run
// by making the FIFO, and lets it go by opening the FIFO for writing, removing it (no later run waits) and closing
// it.
#include "hostagents/platform/platform_root.h"

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace stand_in_hold {

// `fifo` is a path below the platform root; `held` runs once the run is known to wait.
inline void holdWhileAsked(const std::string& fifo, const std::function<void()>& held)
{
    const std::string path = platform::platformPath(fifo);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    held();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {}
    ::close(fd);
}

} // namespace stand_in_hold
