#include "hostagents/zurozira/oracle/oracle_date_marker.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A database whose date reads give these answers in turn (the last one again once they run out); a read that
// gives "FAIL" fails.
struct ScriptedDates {
    std::vector<std::string> answers;
    size_t reads = 0;
    int32_t operator()(std::string& date)
    {
        const std::string& answer = answers[std::min(reads, answers.size() - 1)];
        ++reads;
        date = answer == "FAIL" ? "ORA-03113: end-of-file on communication channel" : answer;
        return answer == "FAIL" ? 1 : 0;
    }
};

TEST(OracleDateMarkerTest, TheMarkerIsTheFirstDateAndTheWaitEndsOnceTheDatabaseIsPastIt)
{
    const int64_t limitPolls = kOracleDateMostPauses;
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        int32_t result;
        const char* marker;
        int64_t pauses;
        bool passed;
        const char* warning; // nullptr: none
    };
    const Case cases[] = {
        {"the next second",
         {"2461044000000\n", "2461044000000", "2461044000000", "2461044000001"},
         0,
         "2461044000000",
         3,
         true,
         nullptr},
        {"time texts",
         {" 2026-01-02 00:00:00 ", "2026-01-02 00:00:00", "2026-01-02 00:00:01"},
         0,
         "2026-01-02 00:00:00",
         2,
         true,
         nullptr},
        // Julian seconds compare as numbers, not as texts.
        {"a longer number", {"99", "100"}, 0, "99", 1, true, nullptr},
        {"leading zeros", {"0100", "99", "101"}, 0, "0100", 2, true, nullptr},
        // A clock set back is waited through too.
        {"an earlier date first",
         {"2461044000000", "2461043999990", "2461044000002"},
         0,
         "2461044000000",
         2,
         true,
         nullptr},
        {"a date that stands still", {"2461044000000"}, 0, "2461044000000", limitPolls, false, "did not move past"},
        // A later date of the other form tells nothing.
        {"dates of two forms",
         {"2461044000000", "2026-01-02 00:00:01"},
         0,
         "2461044000000",
         limitPolls,
         false,
         "did not move past"},
        {"a read that fails after the marker",
         {"2461044000000", "FAIL"},
         0,
         "2461044000000",
         1,
         false,
         "could not be read again after"},
        // Nothing to wait past: the query that takes it refuses it.
        {"a first read that fails", {"FAIL"}, 1, "ORA-03113: end-of-file on communication channel", 0, false, nullptr},
        {"no date", {"SP2-0640: Not connected"}, 0, "SP2-0640: Not connected", 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::FakeClock clock;
        core_testing::LogCapture log;
        ScriptedDates dates{c.answers};
        std::string marker;
        EXPECT_EQ(takeOracleDateMarker(std::ref(dates), marker), c.result);
        EXPECT_EQ(marker, c.marker);
        EXPECT_EQ(clock.sleeps(),
                  std::vector<std::chrono::milliseconds>(static_cast<size_t>(c.pauses), kOracleDatePollInterval));
        EXPECT_EQ(dates.reads, static_cast<size_t>(c.pauses + 1));
        const std::string text = log.text();
        if (c.warning != nullptr)
            EXPECT_NE(text.find(std::string(c.warning) + " " + c.marker), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("waitPastOracleDate"), std::string::npos) << text;

        // The wait alone, past the date the first read gave: whether it saw a later one.
        ScriptedDates again{c.answers};
        std::string first;
        again(first);
        EXPECT_EQ(waitPastOracleDate(std::ref(again), c.marker), c.passed);
        EXPECT_EQ(again.reads, dates.reads);
    }
}

} // namespace
