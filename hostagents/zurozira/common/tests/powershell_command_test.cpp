/*
 * Small shell scripts stand in for powershell while runPowershellCommand is checked for its return
 * code, the output it hands back and the lines it logs. The fixture points the connector
 * configuration into the temporary root, so a test can write the timeout key and have the next
 * command pick it up. A separate table covers the two predicates that decide whether a text
 * survives as one command-line argument.
 */
#include "hostagents/zurozira/common/powershell_command.h"

#include "child_process_test_support.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/core/connector_config.h"

namespace {

using childtest::ChildTest;
namespace fs = std::filesystem;

// The directory is given as a Windows path, whose C: drive is the drives/C folder under the
// temporary root. The configuration object outlives the test, so TearDown has to reset its
// directory.
class PowershellCommandTest : public ChildTest {
protected:
    void SetUp() override
    {
        ChildTest::SetUp();
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        fs::create_directories(root_ / "drives/C/Agent/config");
    }
    void TearDown() override
    {
        ConnectorConfig::instance()->setConfigDirectory("");
        ChildTest::TearDown();
    }
    void setTimeout(const std::string& value)
    {
        // The temporary stream truncates the file and closes it at the end of this statement, so
        // the command started next reads exactly one complete line.
        std::ofstream(root_ / "drives/C/Agent/config/connector.conf") << "DAGInfoTimeout=" << value << "\n";
    }
};

TEST_F(PowershellCommandTest, OutputBecomesOneTrimmedLine)
{
    // The fake sees its arguments as the command line gave them: "-Command" and the quoted script as one word.
    writeTool("powershell", "printf ' a\\r\\nb\\r\\n%s\\r\\n\\n' \"$2\"");
    std::string output = "previous";
    EXPECT_EQ(runPowershellCommand(L"powershell -Command \"Get-Item $env:x\"", output), 0);
    // Each CR and each LF turns into a blank and the ends are trimmed, which is why two blanks
    // stand between the parts.
    EXPECT_EQ(output, "a  b  Get-Item $env:x");
    EXPECT_NE(logText().find("Running Powershell command: powershell -Command \"Get-Item $env:x\""), std::string::npos);
    EXPECT_NE(logText().find("Powershell command returns with message: a  b  Get-Item $env:x, exitcode: 0"),
              std::string::npos);

    writeTool("powershell", "exit 0");
    EXPECT_EQ(runPowershellCommand(L"powershell -Command quiet", output), 0);
    EXPECT_EQ(output, "");
    EXPECT_NE(logText().find("Powershell command execution Successfull"), std::string::npos);
}

TEST_F(PowershellCommandTest, NonAsciiCommandReachesTheChildIntact)
{
    writeTool("powershell", "printf '%s' \"$2\"");
    std::string output;
    EXPECT_EQ(runPowershellCommand(L"powershell -Command Caf\u00e9\u4e2d", output), 0);
    // The wide command reaches the child as UTF-8: U+00E9 becomes C3 A9 and U+4E2D becomes E4 B8
    // AD.
    EXPECT_EQ(output, "Caf\xc3\xa9\xe4\xb8\xad");
}

TEST_F(PowershellCommandTest, FailuresReturnNonZeroWithTheirOutput)
{
    writeTool("powershell", "echo 'Access denied'; exit 3");
    std::string output = "previous";
    // The child's own code 3 is not passed on; callers see -1 for a failing command just as for
    // one that cannot start.
    EXPECT_EQ(runPowershellCommand(L"powershell -Command fails", output), -1);
    EXPECT_EQ(output, "Access denied");

    output = "previous";
    EXPECT_EQ(runPowershellCommand(L"no-such-powershell-tool -Command x", output), -1);
    EXPECT_NE(output, "previous"); // whatever the failed start collected replaces the old text
}

TEST_F(PowershellCommandTest, TimeLimitEndsTheCommandAndKeepsTheOutput)
{
    platform::testing::FakeClock clock; // the runner's polls advance it, so the limit passes at once
    writeTool("powershell", "echo started; sleep 3000 & wait");
    struct Case {
        const char* configured; // nullptr: no file, the key's default
        int64_t limitSeconds;
    };
    // The setting counts minutes, so "2" gives 120 seconds, and text, zero, negative or oversized
    // numbers fall back to 300. The nullptr case has to come first, because later cases leave
    // their file in place.
    const Case cases[] = {{nullptr, 300}, {"2", 120}, {"abc", 300}, {"0", 300}, {"-4", 300}, {"99999999999", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured ? c.configured : "(default)");
        if (c.configured)
            setTimeout(c.configured);
        const auto before = clock.steadyNow();
        std::string output = "previous";
        EXPECT_EQ(runPowershellCommand(L"powershell -Command wait", output), -1);
        // The script printed "started" before it blocked, but after a timeout the caller's string
        // is left alone, unlike after an ordinary failure.
        EXPECT_EQ(output, "previous");
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.steadyNow() - before).count();
        // The wait must pass the limit, and the five seconds of slack allow for the steps in which
        // polling advances the clock.
        EXPECT_GT(waited, c.limitSeconds);
        EXPECT_LT(waited, c.limitSeconds + 5);
        EXPECT_NE(logText().find("Powershell command execution timout with exitcode:"), std::string::npos);
        EXPECT_EQ(runningChildCount(), 0u);
    }
}

TEST(PowershellArgumentTest, TextsThatStayOneArgument)
{
    // A trailing backslash rules out the quoted form, since it would escape the closing quote, but
    // does no harm bare. Blanks and the empty text need the quotes, and an inner quote or a
    // control character fits neither form.
    struct Case {
        const char* text;
        bool quoted; // fits between double quotes
        bool bare;   // stands without quotes
    } cases[] = {
        {"NODE1", true, true},
        {"C:\\Program Files\\Talvoro\\tmpdata\\x.xml", true, false},
        {"", true, false},
        {"a\"b", false, false},
        {"C:\\folder\\", false, true},
        {"tab\there", false, false},
        {"line\nfeed", false, false},
        {"del\x7f", false, false},
        {"Caf\xc3\xa9", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fitsQuotedArgument(c.text), c.quoted) << c.text;
        EXPECT_EQ(fitsBareArgument(c.text), c.bare) << c.text;
    }
}

} // namespace
