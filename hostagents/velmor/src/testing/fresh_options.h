#pragma once
// Fresh options for a test's copy job: the previous ones are released and the arguments loaded as the command line
// of "velmor" would be.
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline VelmorOptions& loadFreshOptions(std::vector<std::string> args)
{
    VelmorOptions::release();
    VelmorOptions* options = VelmorOptions::instance();
    args.insert(args.begin(), "velmor");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    core_testing::LogCapture quiet;
    EXPECT_EQ(options->load(static_cast<int>(argv.size()), argv.data()), 0) << quiet.text();
    return *options;
}
