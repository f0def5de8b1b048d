#include "hostagents/zurozira/hyperv/hypervtest.h"

#include <cstdio>

int hypervtestMain(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::fputs("ZurOzira: the Hyper-V test tool (hypervtest) is not available in this build\n", stderr);
    return 1;
}
