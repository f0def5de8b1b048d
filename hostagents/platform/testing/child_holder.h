#pragma once
// A holder in another process, for tests of what a killed holder leaves behind: `take` runs in a forked child,
// which then waits to be killed.
#include <csignal>
#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testing {

// The child's process id once `take` has returned true there; -1 (the child reaped) when it returned false.
inline pid_t holdInChild(const std::function<bool()>& take)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    pid_t child = ::fork();
    if (child == 0) {
        char byte = take() ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool taken = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    if (!taken && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return taken ? child : -1;
}

} // namespace platform::testing
