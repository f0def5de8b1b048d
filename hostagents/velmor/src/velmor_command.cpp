#include "hostagents/velmor/src/velmor_command.h"

#include "hostagents/velmor/src/velmor_options.h"

#include <cstdio>

VelmorCommand::VelmorCommand(VelmorOptions* options) : options_(options) {}

VelmorCommand::~VelmorCommand() { VelmorOptions::release(); }

int VelmorCommand::init(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    // The copy engine is not part of this build; refusing here keeps callers from taking silence for a copy.
    std::fputs("ZurOzira: the copy engine (velmor) is not available in this build\n", stderr);
    return 1;
}

int VelmorCommand::run()
{
    std::fputs("ZurOzira: the copy engine (velmor) is not available in this build\n", stderr);
    return 1;
}
