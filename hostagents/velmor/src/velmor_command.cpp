#include "hostagents/velmor/src/velmor_command.h"

#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <clocale>
#include <cstdio>
#include <exception>
#include <locale>

VelmorCommand::VelmorCommand(VelmorOptions* options, VelmorStatistics* statistics)
    : options_(options), statistics_(statistics)
{}

VelmorCommand::~VelmorCommand()
{
    stopProgressThread(true);
    VelmorOptions::release();
}

void VelmorCommand::setUpConsoleOutput()
{
    TalvoroLogger* logger = TalvoroLogger::instance();
    if (!logger->isOpen)
        logger->setStream(stdout);
    logger->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
}

int VelmorCommand::init(int argc, char** argv)
{
    try {
        setUpConsoleOutput();
        // Numbers and texts of the options and the result lines read and print the same on every host.
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        return options_->load(argc, argv);
    } catch (const std::exception& e) {
        LOG_WARN("Error: %s\n", e.what());
    } catch (...) {
        LOG_WARN("Error: Unknown exception caught\n");
    }
    return 46;
}

int VelmorCommand::run()
{
    // The copy job is not part of this build; refusing here keeps callers from taking silence for a copy.
    std::fputs("ZurOzira: the copy engine (velmor) is not available in this build\n", stderr);
    return 1;
}
