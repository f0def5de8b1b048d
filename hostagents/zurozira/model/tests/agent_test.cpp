/*
 * Checks the XML description an agent gives of itself and the texts of its numbers, against a
 * fixed clock and a connector.conf written under a temporary platform root. A document test writes
 * the upgrade record with configure, builds an agent with discovered, calls toXml and compares the
 * whole text or single attributes. The settings reach the agent through the ConnectorConfig
 * singleton, so its directory must be set before toXml runs and reset afterwards. The document
 * tests run xmllint, and the first also runs date.
 */
#include "hostagents/zurozira/model/agent.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder must exist before configure opens a file in it, because an ofstream creates
        // files but no folders.
        fs::create_directories(root_.path() / "drives/C/Agent/config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        // With no start time set, uptime counts from 1970, so this clock value is the very number
        // the expected documents carry as uptime.
        clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    }
    // The singleton outlives the fixture, so a directory left set here would still be in force for
    // the next test in the program.
    void TearDown() override { ConnectorConfig::instance()->setConfigDirectory(""); }

    void configure(const std::string& lines)
    {
        // The temporary stream truncates the file and closes it at the end of the statement, so a
        // case sees none of the previous case's lines and the text is written out before toXml
        // reads it.
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << lines;
    }
    // As the agent discovery makes it.
    static Agent discovered()
    {
        Agent agent("ZurOzira", "Talvoro Zor Host Agent", "ZurOzira", "Host agent");
        agent.setVersion("9.0.1.22");
        agent.setPort(5106);
        agent.setProtocolVersion(4);
        return agent;
    }
    // The root element's attribute, "(none)" when it is missing.
    static std::string attribute(const std::string& xml, const std::string& name)
    {
        XmlCommand root;
        root.parse(xml);
        std::string value;
        return root.lookupAttribute(name, value) ? value : "(none)";
    }
    // What `date` prints for the seconds.
    static std::string dateOf(int64_t seconds)
    {
        // The -u keeps the result the same in whatever time zone the test runs.
        std::string command = "date -u -d @" + std::to_string(seconds) + " '+%F %T'";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        std::array<char, 128> line{};
        if (!pipe || !std::fgets(line.data(), line.size(), pipe.get()))
            return "";
        std::string text = line.data();
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    void expectWellFormed(const std::string& xml)
    {
        fs::path file = root_.path() / "agent.xml";
        std::ofstream(file) << xml;
        EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0) << xml;
    }

    core_testing::TempPlatformRoot root_{"agent"};
    platform::testing::FakeClock clock_;
};

TEST_F(AgentTest, AgentDocument)
{
    const int64_t installed = 1699999000;
    const std::string cbt = "<cbt><blockcbt capable=\"false\" state=\"disabled\"/></cbt>";
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><agent desc=\"Host agent\" ";
    // Attributes come in alphabetical order, so the error and install attributes fall between desc
    // and name, while uploadversion sits between type and uptime; the second case therefore spells
    // the list out instead of using identity.
    const std::string identity = "name=\"ZurOzira\" port=\"5106\" protocolversion=\"4\" type=\"ZurOzira\" "
                                 "uptime=\"1700000000\" version=\"9.0.1.22\"";
    struct Case {
        std::string config;
        std::string document;
    } cases[] = {
        {"", head + identity + ">" + cbt + "</agent>"},
        {"UpgradeCode=0\nUpgradeVersion=9.0.2.1\n",
         head +
             "errorcode=\"0\" name=\"ZurOzira\" port=\"5106\" protocolversion=\"4\" type=\"ZurOzira\" "
             "uploadversion=\"9.0.2.1\" uptime=\"1700000000\" version=\"9.0.1.22\">" +
             cbt + "</agent>"},
        {"UpgradeCode=5129\nUpgradeError=installer exited with 1603\nUpgradeDate=" + std::to_string(installed) + "\n",
         head + "errorcode=\"5129\" errormessage=\"" + getErrorMessage(5129) +
             ". installer exited with 1603\" installdate=\"" + dateOf(installed) + "\" " + identity + ">" + cbt +
             "</agent>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        std::string xml = discovered().toXml();
        EXPECT_EQ(xml, c.document);
        expectWellFormed(xml);
    }
    // Anchors the helper that built the third expectation: the clock's 1700000000 is 22:13:20 UTC,
    // and 1000 seconds earlier is 21:56:40.
    EXPECT_EQ(dateOf(installed), "2023-11-14 21:56:40");
}

TEST_F(AgentTest, TextsOfTheNumbers)
{
    Agent agent("a", "a", "t", "");
    EXPECT_EQ(agent.getPortText(), "");
    EXPECT_EQ(agent.getProtocolVersionText(), "");
    // The clock stands at 1700000000, so the uptime is 10000 seconds less half a second: 9999
    // seconds and 500000 microseconds. The text drops the fraction instead of rounding up to
    // 10000.
    agent.setStartTime({1699990000, 500000});
    EXPECT_EQ(agent.getUptime().seconds, 9999);
    EXPECT_EQ(agent.getUptime().microseconds, 500000);
    EXPECT_EQ(agent.getUptimeText(), "9999");
    // The seconds since 1970 stop at the largest 32-bit value.
    clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(4000000000LL)));
    EXPECT_EQ(Agent("a", "a", "t", "").getUptimeText(), "2147483647");
    EXPECT_EQ(agent.reservedInt(), -1);
    EXPECT_FALSE(agent.reservedFlag());
}

// A damaged upgrade record costs its own attribute and a warning, never the agent's description.
TEST_F(AgentTest, UnreadableUpgradeValuesAreLeftOut)
{
    // One capture serves all the cases; each warning quotes its own bad value, so a line logged
    // for an earlier case cannot satisfy a later one.
    core_testing::LogCapture log;
    // The second code is all digits but too large for 32 bits, and gets the same warning as 12x.
    // The last date fits 64 bits and parses, so it fails later, with a different warning.
    // UpgradeError=bad shows that the message is dropped together with the code it belongs to.
    struct Case {
        std::string config;
        const char* warning;
        std::vector<const char*> absent;
    } cases[] = {
        {"UpgradeCode=12x\nUpgradeError=bad\n", "UpgradeCode 12x is not a number", {"errorcode", "errormessage"}},
        {"UpgradeCode=99999999999\n", "UpgradeCode 99999999999 is not a number", {"errorcode", "errormessage"}},
        {"UpgradeDate=yesterday\n", "UpgradeDate yesterday is not a number", {"installdate"}},
        {"UpgradeDate=99999999999999999\n", "UpgradeDate 99999999999999999 is no calendar time", {"installdate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        std::string xml = discovered().toXml();
        for (const char* name : c.absent)
            EXPECT_EQ(attribute(xml, name), "(none)");
        EXPECT_EQ(attribute(xml, "version"), "9.0.1.22");
        EXPECT_NE(xml.find("<blockcbt"), std::string::npos);
        EXPECT_NE(log.text().find(c.warning), std::string::npos);
        expectWellFormed(xml);
    }
}

} // namespace
