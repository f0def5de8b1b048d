#include "hostagents/zurozira/common/file_time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The zone for one test, put back afterwards.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        old_ = old ? old : "";
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope()
    {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

constexpr uint64_t kUnixEpoch = 116444736000000000ULL;

TEST(FileTimeTextTest, LocalTimeWithMillisecondsInTheHostsZone)
{
    // 2026-12-17 10:00:00.123 UTC and a quarter of a millisecond, which is cut.
    const uint64_t time = kUnixEpoch + 1797501600ULL * 10000000 + 1232500;
    {
        ZoneScope zone("UTC");
        EXPECT_EQ(fileTimeToLocalString(time), "2026-12-17 10:00:00.123");
        EXPECT_EQ(fileTimeToLocalString(kUnixEpoch), "1970-01-01 00:00:00.000");
        EXPECT_EQ(fileTimeToLocalString(0), "1601-01-01 00:00:00.000");
    }
    {
        ZoneScope zone("EST5");
        EXPECT_EQ(fileTimeToLocalString(time), "2026-12-17 05:00:00.123");
    }
    // A time Windows refuses has no date.
    EXPECT_EQ(fileTimeToLocalString(uint64_t(1) << 63), "0000-00-00 00:00:00.000");
}

} // namespace
