#include "hostagents/velmor/src/velmor_command.h"

#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In the engine's mode the result lines reach standard output, GENERIC writing from INFO.
TEST(VelmorCommand, LogLinesGoToStandardOutput)
{
    TalvoroLogger* logger = TalvoroLogger::instance();
    int generic = logger->threshold(LogChannel::GENERIC);
    logger->setLevel(LogChannel::GENERIC, LogLevel::ERROR, true);
    VelmorOptions* options = VelmorOptions::instance();
    {
        VelmorCommand command(options, &options->statistics);
        EXPECT_EQ(command.options(), options);
        EXPECT_EQ(command.statistics(), &options->statistics);
        EXPECT_EQ(command.snapshotCreationTime, 0);
        testing::internal::CaptureStdout();
        VelmorCommand::setUpConsoleOutput();
        LOG_INFO("Bytes Copied: %Q", uint64_t{1234});
        LOG_DEBUG("not at INFO");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Bytes Copied: 1234\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("not at INFO"), std::string::npos) << out;
        EXPECT_EQ(logger->threshold(LogChannel::GENERIC), LogLevel::INFO);
    }
    logger->closeLog();
    logger->setLevel(LogChannel::GENERIC, generic, true);
}

} // namespace
