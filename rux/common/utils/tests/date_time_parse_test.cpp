#include "rux/common/utils/date_time_parse.h"

#include "hostagents/platform/faults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Runs each test in a zone of its choosing and puts the process's zone back afterwards.
class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        if (tz)
            savedTz_ = tz;
        platform::clearFaults();
    }
    void TearDown() override
    {
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        platform::clearFaults();
    }
    static void useZone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::optional<std::string> savedTz_;
};

// 2020-01-02 03:04:05 read as UTC.
constexpr int64_t kAsUtc = 1577934245;

TEST_F(DateTimeTest, ParsesWithZones)
{
    struct Case {
        const char* machineZone;
        const char* zone;
        int64_t expected;
    };
    const Case cases[] = {
        // No zone: the machine's local time (EST is five hours behind UTC).
        {"EST5", "", kAsUtc + 5 * 3600},
        {"UTC0", "", kAsUtc},
        // GMT or UTC alone: the time read as UTC, whatever the machine's zone.
        {"EST5", "GMT", kAsUtc},
        {"JST-9", "UTC", kAsUtc},
        // An offset: the wall time of a zone that far east (+) or west (-) of UTC.
        {"EST5", "+0100", kAsUtc - 3600},
        {"JST-9", "+0100", kAsUtc - 3600},
        {"UTC0", "-0530", kAsUtc + 5 * 3600 + 30 * 60},
        {"EST5", "GMT+0100", kAsUtc - 3600},
        {"EST5", "UTC-0000", kAsUtc},
        // Other forms are ignored and the local reading stored.
        {"EST5", "+05:30", kAsUtc + 5 * 3600},
        {"EST5", "gmt", kAsUtc + 5 * 3600},
        {"EST5", "CET", kAsUtc + 5 * 3600},
        {"EST5", "0100", kAsUtc + 5 * 3600},
    };
    for (const Case& c : cases) {
        useZone(c.machineZone);
        int64_t result = -1;
        ASSERT_TRUE(parseDateTime("2020-01-02 03:04:05", c.zone, "", result)) << c.machineZone << " " << c.zone;
        EXPECT_EQ(result, c.expected) << c.machineZone << " " << c.zone;
    }
}

TEST_F(DateTimeTest, RejectsTextsThatAreNotDateTimes)
{
    useZone("UTC0");
    struct Case {
        const char* text;
        const char* zone;
    };
    const Case cases[] = {
        {"2020-01-02", ""},
        {"", ""},
        {"yesterday", "GMT"},
        {"2020-01-02 03:04", "+0100"},
        // Hours or minutes that are not numbers fail the parse instead of throwing.
        {"2020-01-02 03:04:05", "+ab00"},
        {"2020-01-02 03:04:05", "-01xy"},
        {"2020-01-02 03:04:05", "GMT+zz00"},
        // A year or month whose count from 1900 or January does not fit an int.
        {"-2147483648-01-01 00:00:00", "UTC"},
        {"2020--2147483648-01 00:00:00", "UTC"},
        {"-2147483647-01-01 00:00:00", ""},
    };
    for (const Case& c : cases) {
        int64_t result = 12345;
        EXPECT_FALSE(parseDateTime(c.text, c.zone, "", result)) << c.text << " " << c.zone;
        EXPECT_EQ(result, 12345) << c.text;
    }
}

TEST_F(DateTimeTest, DaylightWordsAreReadWithoutCase)
{
    // Central Europe: winter time is UTC+1; a summer date read as daylight time is UTC+2.
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    int64_t winter = 0, summer = 0, unspecified = 0;
    ASSERT_TRUE(parseDateTime("2020-07-01 12:00:00", "", "TRUE", summer));
    ASSERT_TRUE(parseDateTime("2020-07-01 12:00:00", "", "no idea", unspecified));
    ASSERT_TRUE(parseDateTime("2020-07-01 12:00:00", "", "False", winter));
    EXPECT_EQ(summer, unspecified);
    EXPECT_EQ(winter - summer, 3600);
}

TEST_F(DateTimeTest, TimeZoneBiasIsStandardBiasInSeconds)
{
    struct Case {
        const char* zone;
        int32_t bias;
    };
    const Case cases[] = {{"UTC0", 0}, {"EST5", 18000}, {"JST-9", -32400}, {"CET-1CEST,M3.5.0,M10.5.0/3", -3600}};
    for (const Case& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(timeZoneBiasSeconds(), c.bias) << c.zone;
    }
    platform::setFault("GetTimeZoneInformation", 5);
    EXPECT_EQ(timeZoneBiasSeconds(), 0);
}

FILETIME fileTimeOf(int64_t epochSeconds, int milliseconds)
{
    const uint64_t kSecondsFrom1601 = 11644473600ULL;
    return makeFileTime((static_cast<uint64_t>(epochSeconds) + kSecondsFrom1601) * 10000000ULL +
                        static_cast<uint64_t>(milliseconds) * 10000ULL);
}

TEST_F(DateTimeTest, FileTimeAsLocalText)
{
    const int64_t sample = 1583589909; // 2020-03-07 14:05:09 UTC
    struct Case {
        const char* zone;
        const char* expected;
    };
    const Case cases[] = {
        {"UTC0", "2020-03-07 14:05:09.042"},
        {"EST5", "2020-03-07 09:05:09.042"},
        {"JST-9", "2020-03-07 23:05:09.042"},
    };
    for (const Case& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(fileTimeToLocalString(fileTimeOf(sample, 42)), c.expected) << c.zone;
    }
    useZone("UTC0");
    EXPECT_EQ(fileTimeToLocalString(fileTimeOf(0, 0)), "1970-01-01 00:00:00.000");
    EXPECT_EQ(fileTimeToLocalString(makeFileTime(0)), "1601-01-01 00:00:00.000");
}

TEST_F(DateTimeTest, FileTimeFailures)
{
    useZone("EST5");
    const FILETIME sample = fileTimeOf(1583589909, 42);
    // A value the platform rejects.
    EXPECT_EQ(fileTimeToLocalString(makeFileTime(0x8000000000000000ULL)), "");

    struct Case {
        const char* call;
        uint32_t code;
        const char* expected;
    };
    const Case cases[] = {
        {"FileTimeToSystemTime", 87, ""},
        {"GetTimeZoneInformation", 5, ""},
        // An invalid-parameter answer from the local conversion falls back to the UTC fields.
        {"SystemTimeToTzSpecificLocalTime", 87, "2020-03-07 14:05:09.042"},
        {"SystemTimeToTzSpecificLocalTime", 5, ""},
    };
    for (const Case& c : cases) {
        platform::setFault(c.call, c.code);
        EXPECT_EQ(fileTimeToLocalString(sample), c.expected) << c.call << " " << c.code;
        platform::clearFaults();
    }
}

} // namespace
