/*
 * Counts metadata reasons from four threads at once and checks that no increment is lost, then
 * checks that a read timer sums both its times and its calls.
 */
#include "hostagents/velmor/src/velmor_statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(VelmorStatistics, ReasonsUpToTwentySevenAreCountedFromManyThreads)
{
    VelmorStatistics statistics;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&statistics] {
            // Starts one below the valid range and ends one above it; neither value may disturb a
            // counter. Even reasons go to directories, odd ones to files.
            for (int reason = -1; reason <= VelmorStatistics::kReasonCount; ++reason)
                for (int i = 0; i < 100; ++i)
                    statistics.countMetadataReason(reason % 2 == 0, reason);
        });
    for (auto& thread : threads)
        thread.join();
    for (int reason = 0; reason < VelmorStatistics::kReasonCount; ++reason) {
        bool directory = reason % 2 == 0;
        // Four threads with 100 calls each give 400, and the other array stays at 0.
        EXPECT_EQ((directory ? statistics.directoryMetadataReasons : statistics.fileMetadataReasons)[reason].load(),
                  400u)
            << reason;
        EXPECT_EQ((directory ? statistics.fileMetadataReasons : statistics.directoryMetadataReasons)[reason].load(), 0u)
            << reason;
    }
    EXPECT_EQ(VelmorStatistics::kPrintedReasonCount, 20);
    statistics.sourceReads.add(250);
    statistics.sourceReads.add(50);
    EXPECT_EQ(statistics.sourceReads.microseconds.load(), 300u);
    EXPECT_EQ(statistics.sourceReads.count.load(), 2u);
}

} // namespace
