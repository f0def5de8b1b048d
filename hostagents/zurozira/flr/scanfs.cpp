/*
 * Writes one line to stderr and returns 1, whatever the arguments are.
 */
#include "hostagents/zurozira/flr/scanfs.h"

#include <cstdio>

int scanfsMain(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::fputs("ZurOzira: the file-system scanner (scanfs) is not available in this build\n", stderr);
    return 1;
}
