/*
 * Runs the agent's start-up steps one by one against a temporary platform root: finding the
 * installation folder, migrating the old XML settings, recording the version, listening, and
 * looking up account and privileges. The fixture registers C:\Agent as the installation folder and
 * lets the agent derive its paths from it before each test. Settings pass through one process-wide
 * configuration store, which readXmlConfig points at connector.conf in that folder. Tests that
 * depend on written settings therefore call readXmlConfig before they use them, and they write the
 * file directly to set up each case.
 */
#include "hostagents/zurozira/program/zurozira.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/installation_folder.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/program/xml_configurator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The agent with its protected steps reachable.
class TestAgent : public ZurOzira {
public:
    using ZurOzira::logAccount;
    using ZurOzira::recordVersion;
};

// A listening socket on a port of the system's choosing.
class BusyPort {
public:
    // Port 0 lets the system choose a free port; any other number tests whether that port can
    // still be taken. Failure is not reported here but shows as ok() being false, with port() left
    // at 0.
    explicit BusyPort(int port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Socket addresses hold the port in network byte order, hence the conversion here and the
        // reverse one below.
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 1) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // For port 0 the number is known only after bind, so the real one is read back from the
        // socket.
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~BusyPort() { release(); }
    void release()
    {
        // May be called twice, since the destructor calls it again after an explicit release; the
        // -1 keeps the descriptor from being closed a second time.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class ZurOziraStartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time apart; removing the folder
        // first clears what an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("zurozira_startup_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // Must come before initInstallPath, which takes the folder from this record.
        ASSERT_EQ(core_testing::recordInstallationFolder(L"C:\\Agent"), 0u);
        // The agent uses the Windows path, while the tests write through the host path it maps to.
        configFolder_ = platform::hostPath(std::string("C:\\Agent\\config"));
        fs::create_directories(configFolder_);
        ASSERT_EQ(agent_.initInstallPath(), 0);
        ASSERT_EQ(agent_.configDir(), "C:\\Agent\\config");
    }
    void TearDown() override
    {
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }

    // Reads the file itself and not the store, so it shows what was really written.
    std::string confText()
    {
        std::ifstream in(fs::path(configFolder_) / "connector.conf");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporary stream is closed at the end of the statement, so the text is fully on disk
    // before the agent reads it.
    void writeConf(const std::string& text) { std::ofstream(fs::path(configFolder_) / "connector.conf") << text; }
    void writeLegacy(const std::string& text) { std::ofstream(fs::path(configFolder_) / "zor.xml") << text; }
    bool legacyExists() { return fs::exists(fs::path(configFolder_) / "zor.xml"); }

    fs::path root_;
    std::string configFolder_;
    TestAgent agent_;
};

TEST_F(ZurOziraStartupTest, PathsDeriveFromTheRegisteredFolder)
{
    // All three getters must give the same registered folder, with no separator at the end.
    EXPECT_EQ(agent_.installDir(), "C:\\Agent");
    EXPECT_EQ(agent_.installDirSecond(), "C:\\Agent");
    EXPECT_EQ(agent_.installDirThird(), "C:\\Agent");
    EXPECT_EQ(agent_.logDir(), "C:\\Agent\\log");
    EXPECT_EQ(agent_.tmpDataDir(), "C:\\Agent\\tmpdata");
    EXPECT_EQ(agent_.uploadDir(), "C:\\Agent\\upload");
    EXPECT_EQ(agent_.packagesDir(), "C:\\Agent\\packages");
    EXPECT_EQ(agent_.logFilePath(), "C:\\Agent\\log\\ZurOzira.log");
}

TEST_F(ZurOziraStartupTest, LegacyPortIsMigratedAndTheFileRemoved)
{
    // Removal and writing are separate outcomes. A document with a zor element is used up even
    // when its port is unusable, while one without that element, or one that cannot be parsed,
    // stays on disk and changes nothing.
    struct Case {
        const char* xml;
        const char* port; // nullptr: nothing written
        bool removed;
    } cases[] = {
        {"<zor><ruxpm><port value=\"6000\"/></ruxpm></zor>", "6000", true},
        {"<root><zor/><ruxpm/><other><port value=\"6001\"/></other></root>", "6001", true}, // anywhere in the document
        {"<zor><identity value=\"x\"/></zor>", "5106", true},                               // no ruxpm: the default
        {"<zor><ruxpm><port value=\"abc\"/></ruxpm></zor>", nullptr, true},                 // no port number: kept
        {"<config><ruxpm><port value=\"6002\"/></ruxpm></config>", nullptr, false},         // no zor element
        {"<zor><ruxpm><port value=\"6003\"", nullptr, false},                               // malformed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // 7000 appears in no legacy document and is not the default 5106, so finding it afterwards
        // proves that the port was left alone.
        writeConf("port=7000\n");
        writeLegacy(c.xml);
        // The result is 0 for every document, even a malformed one: a bad legacy file does not
        // stop the start-up.
        EXPECT_EQ(agent_.readXmlConfig(), 0);
        int id = 0;
        ASSERT_TRUE(ConnectorConfig::keyIdFromName("port", id));
        EXPECT_EQ(ConnectorConfig::instance()->getValue(id), c.port ? c.port : "7000");
        EXPECT_EQ(legacyExists(), !c.removed);
        // Clears the files that the agent left in place, so the next case starts clean; removing a
        // file that is already gone is no error.
        fs::remove(fs::path(configFolder_) / "zor.xml");
    }
}

TEST_F(ZurOziraStartupTest, WithoutALegacyFileNothingIsWrittenButTheStoreIsPointedAtItsFile)
{
    // A zor.xml in the current folder is not the installation's.
    fs::path previous = fs::current_path();
    // The current folder is changed to one holding a valid legacy file, so a look-up by bare name
    // would find it and migrate port 6000.
    fs::current_path(root_);
    std::ofstream(root_ / "zor.xml") << "<zor><ruxpm><port value=\"6000\"/></ruxpm></zor>";
    EXPECT_EQ(agent_.readXmlConfig(), 0);
    // Restored at once, because TearDown deletes the folder that is current here.
    fs::current_path(previous);
    // Whether connector.conf gets created is left open; only the foreign port must not be in it.
    EXPECT_FALSE(fs::exists(fs::path(configFolder_) / "connector.conf") &&
                 confText().find("port=6000") != std::string::npos);
    EXPECT_TRUE(fs::exists(root_ / "zor.xml"));
    EXPECT_EQ(ConnectorConfig::instance()->filePath(), "C:\\Agent\\config\\connector.conf");

    // A folder named like the file is not migrated.
    fs::create_directories(fs::path(configFolder_) / "zor.xml");
    EXPECT_EQ(agent_.readXmlConfig(), 0);
    EXPECT_TRUE(legacyExists());
}

TEST_F(ZurOziraStartupTest, XmlConfiguratorDefaultsAndValues)
{
    XmlConfigurator reader;
    EXPECT_EQ(reader.load(nullptr), -1);
    EXPECT_EQ(reader.load("C:\\Agent\\config\\missing.xml"), -1);
    // A failed load must not leave a path behind.
    EXPECT_TRUE(reader.storedPath().empty());
    // The port text shows how numbers are read: leading blanks are skipped and reading stops at
    // the first character that is no digit, so "  42xyz" gives 42.
    writeLegacy("<zor><ruxpm><identity value=\"PM\"/><secret value=\"\"/><port value=\"  42xyz\"/></ruxpm>"
                "<zor_persistence_service ip=\"10.0.0.1\" port=\"99\"/><om port=\"-7\"/></zor>");
    ASSERT_EQ(reader.load("C:\\Agent\\config\\zor.xml"), 0);
    EXPECT_EQ(reader.storedPath(), "C:\\Agent\\config\\zor.xml");
    // One reader serves three interfaces, each with a getPort of its own. The reference type
    // chooses the element that is read, so the same object answers 42, 99 and -7.
    PolicyMgrConfigurator& policy = reader;
    PersistenceServerConfigurator& persistence = reader;
    ObjectMgrConfigurator& objects = reader;
    EXPECT_EQ(policy.getIdentity(), "PM");
    EXPECT_EQ(policy.getPort(), 42);
    EXPECT_EQ(policy.getSecret().size(), 7u); // empty attribute: the default
    EXPECT_EQ(persistence.getIp(), "10.0.0.1");
    EXPECT_EQ(persistence.getPort(), 99);
    // The om element has a port but no ip, and defaults apply to each attribute separately.
    EXPECT_EQ(objects.getIp(), "localhost");
    EXPECT_EQ(objects.getPort(), -7);

    writeLegacy("<zor/>"); // no ruxpm: every getter gives its default
    // Loading again replaces the earlier document completely, so none of its values, such as port
    // 42, may show through.
    ASSERT_EQ(reader.load("C:\\Agent\\config\\zor.xml"), 0);
    EXPECT_EQ(policy.getIdentity(), "RUXPM_1");
    EXPECT_EQ(policy.getPort(), 5106);
    EXPECT_EQ(persistence.getIp(), "ip");
    EXPECT_EQ(persistence.getPort(), 12345);
    EXPECT_EQ(objects.getPort(), 6630);
}

TEST_F(ZurOziraStartupTest, RecordsTheRunningVersion)
{
    // The date is renewed when the stored version is absent or differs from the running one, and
    // kept when they are equal. The pending UpgradeVersion is cleared in all three cases.
    struct Case {
        const char* before;
        bool dateKept;
    } cases[] = {
        {"UpgradeVersion=99.0.0.1\nUpgradeDate=12345\n", false}, // no CurrentVersion yet
        {"CurrentVersion=1.0.0.0\nUpgradeDate=12345\n", false},
        {"UpgradeVersion=99.0.0.1\nUpgradeDate=12345\nCurrentVersion=", true}, // completed below
    };
    ASSERT_EQ(agent_.readXmlConfig(), 0);
    for (const Case& c : cases) {
        // The last case gets the running version appended here, so the test still holds when the
        // version changes.
        std::string before = c.before;
        if (c.dateKept)
            before += std::string(ZurOzira::versionText()) + "\n";
        SCOPED_TRACE(before);
        writeConf(before);
        agent_.recordVersion();
        ConnectorConfig* config = ConnectorConfig::instance();
        EXPECT_EQ(config->getValue(kConfigCurrentVersion), ZurOzira::versionText());
        EXPECT_FALSE(config->isSet(kConfigUpgradeVersion));
        // 12345 is only a marker; a renewed date is recognised by being different from it.
        if (c.dateKept)
            EXPECT_EQ(config->getValue(kConfigUpgradeDate), "12345");
        else
            EXPECT_NE(config->getValue(kConfigUpgradeDate), "12345");
    }
}

TEST_F(ZurOziraStartupTest, ListensOnTheConfiguredPortAlone)
{
    ASSERT_EQ(agent_.readXmlConfig(), 0);
    // Borrows a free port from the system to learn its number, then lets it go so that the agent
    // can take it.
    BusyPort probe;
    ASSERT_TRUE(probe.ok());
    int port = probe.port();
    probe.release();
    writeConf("ip=127.0.0.1\nport=" + std::to_string(port) + "\n");
    ASSERT_EQ(agent_.listen(), 0);
    // A second socket on the same port must fail, which shows that the agent really holds it and
    // did not just return 0.
    BusyPort again(port);
    EXPECT_FALSE(again.ok()) << "the agent should hold port " << port;
}

TEST_F(ZurOziraStartupTest, AConfiguredPortThatCannotBeListenedOnIsFatal)
{
    ASSERT_EQ(agent_.readXmlConfig(), 0);
    // Stays alive to the end of the test, so the port remains taken while the agent tries to
    // listen on it.
    BusyPort busy;
    ASSERT_TRUE(busy.ok());
    writeConf("port=" + std::to_string(busy.port()) + "\n");
    EXPECT_EQ(agent_.listen(), -1);
    writeConf("port=0\n"); // a port the appliance could not know
    EXPECT_EQ(agent_.listen(), -1);

    // The legacy port as the configured port is no extra listener: failing it leaves the agent without any.
    BusyPort legacy(56789);
    // If another program holds the port, the test cannot set up its own obstacle, so the rest is
    // skipped rather than failed.
    if (!legacy.ok())
        GTEST_SKIP() << "port 56789 is in use";
    writeConf("port=56789\n");
    EXPECT_EQ(agent_.listen(), -1);
}

// A failing step of the account look-up or of the privileges names the call, the code and the system's text with
// the code's name; start-up goes on.
TEST_F(ZurOziraStartupTest, AccountAndPrivilegeFailuresNameTheCallAndTheSystemText)
{
    // The account flag picks the step to run, because OpenProcessToken is used by both and each
    // words its message differently.
    struct Case {
        const char* fault;
        bool account; // logAccount, else enablePrivileges
        const char* line;
    } cases[] = {
        {"OpenProcessToken", true, "OpenProcessToken failed 5(Access is denied [ERROR_ACCESS_DENIED])\n"},
        {"GetTokenInformation", true, "GetTokenInformation failed 5(Access is denied [ERROR_ACCESS_DENIED])\n"},
        {"LookupAccountSid", true, "LookupAccountSidA failed 5(Access is denied [ERROR_ACCESS_DENIED])\n"},
        {"OpenProcessToken", false,
         "enablePrivileges: OpenProcessToken failed: Access is denied [ERROR_ACCESS_DENIED]\n"},
        {"LookupPrivilegeValue", false,
         "enablePrivileges: LookupPrivilegeValue(SeRestorePrivilege) failed: Access is denied [ERROR_ACCESS_DENIED]\n"},
        {"AdjustTokenPrivileges", false,
         "enablePrivileges: AdjustTokenPrivileges failed: Access is denied [ERROR_ACCESS_DENIED]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        core_testing::LogCapture log;
        // The code 5 is ERROR_ACCESS_DENIED, the name expected at the end of each line.
        platform::setFault(c.fault, 5);
        // logAccount gives no result to check, so its failure shows only in the log, while
        // enablePrivileges also returns -1.
        if (c.account)
            agent_.logAccount();
        else
            EXPECT_EQ(agent_.enablePrivileges(), -1);
        // Cleared inside the loop so that a fault cannot reach the next case or the normal run at
        // the end.
        platform::clearFaults();
        std::string text = log.text();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // A failed look-up must not go on to name an account.
        EXPECT_EQ(text.find("Running as "), std::string::npos);
    }
    // The same call without a fault does log the account, so the absence checked above is due to
    // the failures.
    core_testing::LogCapture log;
    agent_.logAccount();
    EXPECT_NE(log.text().find("Running as "), std::string::npos) << log.text();
}

TEST_F(ZurOziraStartupTest, StopRequestsAreOneWayAndRepeatable)
{
    EXPECT_FALSE(agent_.isStopping());
    EXPECT_EQ(agent_.requestStop(), 0);
    // A second request also succeeds and leaves the agent stopping.
    EXPECT_EQ(agent_.requestStop(), 0);
    EXPECT_TRUE(agent_.isStopping());
    timeval up = agent_.uptime();
    EXPECT_GE(up.tv_sec, 0);
    // A value this large fits only a clock counting seconds from the Unix epoch, not an unset
    // field or a time since boot.
    EXPECT_GT(agent_.startTime().tv_sec, 1600000000);
}

} // namespace
