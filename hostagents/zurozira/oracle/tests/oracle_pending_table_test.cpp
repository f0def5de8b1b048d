#include "hostagents/zurozira/oracle/oracle_pending_table.h"

#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::hours;

class OraclePendingTableTest : public ::testing::Test {
protected:
    common_testing::GatedClock clock_;
    core_testing::LogCapture log_;
    OraclePendingTable table_{"test"};
};

TEST_F(OraclePendingTableTest, EntriesOlderThanADayAreErasedWithAWarningAndNotTaken)
{
    table_.put("PROD", "/mnt/logs");
    table_.put("TEST", "/mnt/test");
    clock_.sleepFor(hours(23));
    std::string value;
    EXPECT_TRUE(table_.find("PROD", value));
    EXPECT_EQ(value, "/mnt/logs");
    EXPECT_EQ(log_.text().find("WARN"), std::string::npos);

    clock_.sleepFor(hours(2));
    value = "untouched";
    EXPECT_FALSE(table_.take("PROD", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_NE(log_.text().find("WARN"), std::string::npos);
    EXPECT_NE(log_.text().find("PROD"), std::string::npos);
    // Erased: the clock going back cannot bring it back, and no second warning comes.
    ASSERT_TRUE(log_.clear());
    EXPECT_FALSE(table_.find("PROD", value));
    EXPECT_TRUE(log_.text().empty()) << log_.text();

    // Storing again starts the day afresh.
    table_.put("TEST", "/mnt/again");
    EXPECT_TRUE(table_.take("TEST", value));
    EXPECT_EQ(value, "/mnt/again");
    EXPECT_FALSE(table_.find("TEST", value));
}

// A step that stores its entry and then fails, is cancelled or throws leaves none; one that succeeds leaves it.
TEST_F(OraclePendingTableTest, AStepThatDoesNotSucceedLeavesNoEntry)
{
    auto step = [this](int outcome) {
        PendingEntryGuard stored(table_, "PROD", "/mnt/logs");
        if (outcome == 1)
            throw std::runtime_error("failed");
        if (outcome == 0)
            stored.keep();
        return outcome;
    };
    std::string value;
    EXPECT_EQ(step(5140), 5140); // cancelled
    EXPECT_FALSE(table_.find("PROD", value));
    EXPECT_THROW(step(1), std::runtime_error);
    EXPECT_FALSE(table_.find("PROD", value));
    EXPECT_EQ(step(0), 0);
    EXPECT_TRUE(table_.find("PROD", value));
}

TEST_F(OraclePendingTableTest, AFailedStepLeavesALaterJobsEntryAlone)
{
    std::string value;
    {
        PendingEntryGuard stored(table_, "PROD", "/mnt/mine");
        table_.put("PROD", "/mnt/later");
    }
    ASSERT_TRUE(table_.find("PROD", value));
    EXPECT_EQ(value, "/mnt/later");
}

// Two jobs on two threads store, read and erase entries of both process-wide tables; the thread sanitizer build
// checks that they never touch an entry at once.
TEST_F(OraclePendingTableTest, ConcurrentJobsShareTheProcessWideTables)
{
    SessionContext session;
    auto job = [&session](const std::string& mine) {
        OracleRestoreService service(nullptr, &session);
        std::string value;
        for (int round = 0; round <= 500; ++round) {
            PendingEntryGuard mount(service.pendingMountPoints, mine, "/mnt/" + std::to_string(round));
            service.pendingConsistencyTimes.put(mine, std::to_string(round));
            // Both jobs also read the shared SID, which either may just have replaced or erased.
            service.pendingMountPoints.put("SHARED", mine);
            service.pendingMountPoints.find("SHARED", value);
            service.pendingConsistencyTimes.take(mine, value);
            if (round % 2 == 0)
                mount.keep();
            else
                service.pendingMountPoints.erase("SHARED");
        }
    };
    std::thread first(job, std::string("PENDING_A"));
    std::thread second(job, std::string("PENDING_B"));
    first.join();
    second.join();
    std::string value;
    for (const char* sid : {"PENDING_A", "PENDING_B"}) {
        EXPECT_TRUE(OracleRestoreService::pendingMountPoints.take(sid, value));
        EXPECT_EQ(value, "/mnt/500");
        EXPECT_FALSE(OracleRestoreService::pendingConsistencyTimes.find(sid, value));
    }
    OracleRestoreService::pendingMountPoints.erase("SHARED");
}

} // namespace
