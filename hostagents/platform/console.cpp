#include "hostagents/platform/console.h"

#include <unistd.h>

namespace platform {

bool rewindConsoleLine(FILE* stream)
{
    int fd = stream ? ::fileno(stream) : -1;
    if (fd < 0 || ::isatty(fd) != 1)
        return false;
    std::fputc('\r', stream);
    return true;
}

} // namespace platform
