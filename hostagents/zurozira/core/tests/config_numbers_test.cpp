/*
 * Tests the three steps that turn configured text into a usable number: parseDecimal on bare text,
 * intInRange on a value with its default and bounds, and configIntInRange on keys read through a
 * ConnectorConfig. The first two are plain tables without files; the third runs on a fixture that
 * puts a connector.conf below a temporary platform root. The expected fallback is the same
 * throughout: the value's own number, else the default's, else the minimum, with the result held
 * inside the range.
 */
#include "hostagents/zurozira/core/config_numbers.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>

namespace fs = std::filesystem;

namespace {

TEST(ParseDecimalTest, Table)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t number;
    };
    const Case cases[] = {
        {"300", true, 300},
        {"  42\t", true, 42},
        {"+7", true, 7},
        {"-15", true, -15},
        {"0", true, 0},
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"+-3", false, 0},
        {"-+3", false, 0},
        {"++3", false, 0},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"0x10", false, 0},
        {"1 2", false, 0},
        {"3.5", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // No row expects -99, so it shows both that a success stores its number and that a failure
        // stores nothing.
        int64_t n = -99;
        EXPECT_EQ(parseDecimal(c.text, n), c.ok);
        if (c.ok)
            EXPECT_EQ(n, c.number);
        else
            EXPECT_EQ(n, -99); // untouched on failure
    }
}

TEST(IntInRangeTest, Table)
{
    // The flag tells whether the result differs from what the value itself says: " 120 " gives 120
    // and false, while "0" in 1 to 86400 gives 1 and true.
    struct Case {
        const char* value;
        const char* defaultValue;
        int32_t min, max;
        int32_t expected;
        bool adjusted;
    };
    const Case cases[] = {
        {"300", "300", 1, 86400, 300, false},
        {" 120 ", "300", 1, 86400, 120, false},
        {"1", "300", 1, 86400, 1, false}, // bounds are inside
        {"86400", "300", 1, 86400, 86400, false},
        {"0", "300", 1, 86400, 1, true}, // 0 would stop the heartbeats
        {"-5", "300", 1, 86400, 1, true},
        {"999999", "300", 1, 86400, 86400, true},
        {"99999999999999999999", "300", 1, 86400, 300, true}, // beyond 64 bits: not a number
        {"abc", "300", 1, 86400, 300, true},
        {"", "65536", 1024, 16777216, 65536, true},
        {"64k", "65536", 1024, 16777216, 65536, true},
        {"bad", "bad", 10, 20, 10, true}, // a default that is no number either gives the minimum
        {"bad", "5", 10, 20, 10, true},   // the default is clamped too
        {"15", "", 20, 10, 15, false},    // a reversed range is taken the right way round
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "' default '" + c.defaultValue + "'");
        // Starting from the opposite of the expected flag makes a row fail when intInRange leaves
        // the flag unwritten, whichever way it should go.
        bool adjusted = !c.adjusted;
        EXPECT_EQ(intInRange(c.value, c.defaultValue, c.min, c.max, adjusted), c.expected);
        EXPECT_EQ(adjusted, c.adjusted);
    }
}

// The store is given C:\Agent\config, while the tests write to drives/C/Agent/config below the
// temporary root; both name the same folder.
class ConfigIntInRangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platformRoot_.emplace("confnum");
        root_ = platformRoot_->path();
        fs::create_directories(root_ / "drives/C/Agent/config");
        config_.setConfigDirectory("C:\\Agent\\config");
    }
    void TearDown() override { platformRoot_.reset(); }
    void writeFile(const std::string& text)
    {
        // ASSERT_EQ returns from this helper only: after a failed write the test is marked as
        // failed but runs on.
        ASSERT_EQ(platform::writeFileAtomically((root_ / "drives/C/Agent/config/connector.conf").string(), text), 0);
    }

    std::optional<core_testing::TempPlatformRoot> platformRoot_;
    fs::path root_;
    ConnectorConfig config_;
};

TEST_F(ConfigIntInRangeTest, KeysFromTheFile)
{
    // One file, three outcomes: 0 is a number below the range and is raised to 1, garbage is no
    // number and gives the default 65536, and 45 passes with its blanks cut off.
    writeFile("HeartbeatInterval = 0\nSSLBlockSize=garbage\nLinkIoTimeout= 45 \n");
    EXPECT_EQ(
        configIntInRange(config_, kConfigHeartbeatInterval, kHeartbeatIntervalRange.min, kHeartbeatIntervalRange.max),
        1);
    EXPECT_EQ(configIntInRange(config_, kConfigSSLBlockSize, kSslBlockSizeRange.min, kSslBlockSizeRange.max), 65536);
    EXPECT_EQ(configIntInRange(config_, kConfigLinkIoTimeout, kLinkIoTimeoutRange.min, kLinkIoTimeoutRange.max), 45);
}

TEST_F(ConfigIntInRangeTest, MissingKeysGiveTheirDefaults)
{
    writeFile("port=5107\n");
    EXPECT_EQ(configIntInRange(config_, kConfigHeartbeatInterval, 1, 86400), 300);
    EXPECT_EQ(configIntInRange(config_, kConfigSSLBlockSize, 1024, 16777216), 65536);
    // An empty value is set but no number: the default stands in.
    writeFile("HeartbeatInterval=\n");
    EXPECT_EQ(configIntInRange(config_, kConfigHeartbeatInterval, 1, 86400), 300);
}

// Id 48 offers neither a value nor a default to fall back on, so the low end of 3 to 9 is the
// answer.
TEST_F(ConfigIntInRangeTest, KeyWithoutARowGivesTheMinimum) { EXPECT_EQ(configIntInRange(config_, 48, 3, 9), 3); }

} // namespace
