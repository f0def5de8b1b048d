/*
 * Checks that a readable folder passes without a pause and that a missing one fails after three
 * logged errors.
 */
#include "hostagents/zurozira/common/disk_access_checker.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(DiskAccessCheckerTest, RetriesThreeTimesWithPauses)
{
    core_testing::TempPlatformRoot root("diskaccess");
    core_testing::LogCapture log;
    std::filesystem::create_directories(root.path() / "drives/E/empty");
    platform::testing::FakeClock clock;

    EXPECT_TRUE(DiskAccessChecker("E:\\empty").check());
    EXPECT_TRUE(clock.sleeps().empty());

    // Cleared so that the 2 expected below must come from the failed check.
    platform::setLastError(0);
    EXPECT_FALSE(DiskAccessChecker("E:\\missing").check());
    EXPECT_EQ(platform::getLastError(), 2u);
    // As many pauses as logged errors, 5 seconds each, recorded by the fake clock.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(5000)));
    std::string text = log.text();
    size_t count = 0;
    // Going on one past the start of a match keeps find from returning the same place again.
    for (size_t at = 0; (at = text.find("Error when enumerating files on E:\\missing: ", at)) != std::string::npos;
         ++at)
        ++count;
    EXPECT_EQ(count, 3u);
}

} // namespace
