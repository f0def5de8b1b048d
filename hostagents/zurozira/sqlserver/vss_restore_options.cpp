#include "hostagents/zurozira/sqlserver/vss_restore_options.h"

#include <cstdio>

int parseVssRestoreOptions(VssRestoreOptions& options, int argc, char** argv)
{
    (void)options;
    (void)argc;
    (void)argv;
    std::fputs("ZurOzira: the vssrestore tool is not available in this build\n", stderr);
    return 1;
}

int runVssRestore(VssRestoreOptions& options)
{
    (void)options;
    std::fputs("ZurOzira: the vssrestore tool is not available in this build\n", stderr);
    return 1;
}
