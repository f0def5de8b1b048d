/*
 * Both functions check for a terminal first and return false without touching it when there is
 * none; the echo switch reads the whole mode, changes one bit and writes it back.
 */
#include "hostagents/platform/console.h"

#include <termios.h>
#include <unistd.h>

namespace platform {

bool rewindConsoleLine(FILE* stream)
{
    int fd = stream ? ::fileno(stream) : -1;
    if (fd < 0 || ::isatty(fd) != 1)
        return false;
    // Goes through the stream's own buffer, so it stays in order with text already printed there.
    std::fputc('\r', stream);
    return true;
}

bool setConsoleInputEcho(bool on, bool* wasOn)
{
    struct termios mode;
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &mode) != 0)
        return false;
    if (wasOn)
        *wasOn = (mode.c_lflag & ECHO) != 0;
    if (on)
        mode.c_lflag |= ECHO;
    else
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    return ::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

} // namespace platform
