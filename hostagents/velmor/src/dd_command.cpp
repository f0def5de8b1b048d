#include "hostagents/velmor/src/dd_command.h"

#include <cstdio>

int runDdCommand(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::fputs("ZurOzira: the dd tool is not available in this build\n", stderr);
    return 1;
}
