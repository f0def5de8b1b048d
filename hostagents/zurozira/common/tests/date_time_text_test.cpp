/*
 * Runs tables of date texts through parseDateTime, each row giving the expected verdict and
 * seconds. expectParsed checks the rows, and a refused text must leave the caller's number alone.
 * Rows with a zone text name their own offset, while the rows without one need a ZoneForTest to
 * fix TZ first.
 */
#include "hostagents/zurozira/common/date_time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char* text;
    const char* zone;
    const char* isdst;
    bool parsed;
    uint64_t seconds;
};

void expectParsed(const std::vector<ParseCase>& cases)
{
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " [" + c.zone + "] [" + c.isdst + "]");
        // Refused rows expect this 7 back, which shows that the output was not written.
        uint64_t seconds = 7;
        EXPECT_EQ(parseDateTime(c.text, c.zone, c.isdst, seconds), c.parsed);
        EXPECT_EQ(seconds, c.seconds);
    }
}

TEST(DateTimeTextTest, LocalTimesWithTheirZoneBecomeSecondsSince1970)
{
    // Noon at GMT-0800 is 20:00 UTC, so 1709294400 + 28800 = 1709323200. A true daylight flag
    // takes off another 3600, and "yes" counts as false.
    expectParsed({
        {"2024-03-01 12:00:00", "GMT-0800", "false", true, 1709323200},
        {"2024-03-01 12:00:00", "GMT-0800", "true", true, 1709319600},
        {"2024-03-01 12:00:00", "GMT-0800", "True", true, 1709319600},
        {"2024-03-01 12:00:00", "GMT-0800", "FALSE", true, 1709323200},
        {"2024-03-01 12:00:00", "GMT-0800", "yes", true, 1709323200},
        {"2024-03-01 12:00:00", "UTC+0530", "false", true, 1709274600},
        {"2024-03-01 12:00:00", "+0000", "false", true, 1709294400},
        {"2024-03-01 12:00", "+0000", "false", false, 7},
        {"2024-13-01 12:00:00", "+0000", "false", false, 7},
        {"2024-03-01 12:00:00", "PST", "false", false, 7},
    });
}

// The process's zone for one test, put back afterwards.
class ZoneForTest {
public:
    explicit ZoneForTest(const char* zone)
    {
        if (const char* saved = std::getenv("TZ"))
            saved_ = saved;
        ::setenv("TZ", zone, 1);
    }
    ~ZoneForTest()
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    // Empty when TZ was not set, so that the destructor unsets it again instead of leaving an
    // empty value.
    std::optional<std::string> saved_;
};

TEST(DateTimeTextTest, WithoutZoneAndDaylightTextsTheTimeIsThisHostsLocalTime)
{
    // Daylight time runs from the second Sunday in March to the first Sunday in November, so March
    // 1 is still at UTC-5.
    ZoneForTest zone("EST5EDT,M3.2.0,M11.1.0");
    expectParsed({
        {"2024-03-01 12:00:00", "", "", true, 1709312400}, // standard time, UTC-5
        {"2024-07-01 12:00:00", "", "", true, 1719849600}, // daylight time by the zone's rules, UTC-4
        {"2024-05-01 10:00:00", "", "", true, 1714572000},
        {"2024-03-01 12:00:00", "", "true", false, 7}, // a daylight flag without a zone is no zone
        {"2024-03-01 12:00:00", "", "false", false, 7},
        {"abc", "", "", false, 7},
        {"2024-02-30 25:00:00", "", "", false, 7},
        {"99999-03-01 12:00:00", "", "", false, 7},
        {"1969-12-31 23:00:00", "", "", false, 7},
    });
}

} // namespace
