#include "hostagents/velmor/src/velmor_command.h"

#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstdio>

VelmorCommand::VelmorCommand(VelmorOptions* options, VelmorStatistics* statistics)
    : options_(options), statistics_(statistics)
{}

VelmorCommand::~VelmorCommand() { VelmorOptions::release(); }

void VelmorCommand::setUpConsoleOutput()
{
    TalvoroLogger* logger = TalvoroLogger::instance();
    if (!logger->isOpen)
        logger->setStream(stdout);
    logger->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
}

int VelmorCommand::init(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    setUpConsoleOutput();
    // The copy job is not part of this build; refusing here keeps callers from taking silence for a copy.
    std::fputs("ZurOzira: the copy engine (velmor) is not available in this build\n", stderr);
    return 1;
}

int VelmorCommand::run()
{
    std::fputs("ZurOzira: the copy engine (velmor) is not available in this build\n", stderr);
    return 1;
}
