/*
 * Times one source and two target metadata operations on a fake clock and checks that they land in
 * separate counters.
 */
#include "hostagents/velmor/src/producer_operations.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/velmor/src/velmor_options.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(ProducerOperations, MetadataTimersFeedTheirOwnSideOfTheStatistics)
{
    platform::testing::FakeClock clock;
    // Makes the counters start from zero; the reference below points into the new options object,
    // so it is taken after this call.
    VelmorOptions::release();
    VelmorStatistics& statistics = VelmorOptions::instance()->statistics;
    OpTimer source = sourceMetadataTimer();
    source.begin();
    clock.advance(std::chrono::milliseconds(3));
    source.stop();
    OpTimer target = targetMetadataTimer();
    target.begin();
    clock.advance(std::chrono::milliseconds(5));
    target.stop();
    // No time passes here: the count reaches 2, the total stays 5000.
    target.begin();
    target.stop();
    EXPECT_EQ(statistics.sourceStats.count.load(), 1u);
    EXPECT_EQ(statistics.sourceStats.microseconds.load(), 3000u);
    EXPECT_EQ(statistics.targetStats.count.load(), 2u);
    EXPECT_EQ(statistics.targetStats.microseconds.load(), 5000u);
    VelmorOptions::release();
}

} // namespace
