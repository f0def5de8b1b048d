#include "hostagents/zurozira/common/date_time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(DateTimeTextTest, LocalTimesWithTheirZoneBecomeSecondsSince1970)
{
    const struct {
        const char* text;
        const char* zone;
        const char* isdst;
        bool parsed;
        uint64_t seconds;
    } cases[] = {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.zone);
        uint64_t seconds = 7;
        EXPECT_EQ(parseDateTime(c.text, c.zone, c.isdst, seconds), c.parsed);
        EXPECT_EQ(seconds, c.seconds);
    }
}

} // namespace
