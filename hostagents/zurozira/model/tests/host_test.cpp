#include "hostagents/zurozira/model/host.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/fake_host_resolver.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/utsname.h>

namespace fs = std::filesystem;

namespace {

// A host whose OS version, registry, configuration, resolver, cluster and ipconfig.exe the test decides.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::clearFaults();
        fs::create_directories(root_.path() / "drives/C/Agent/config");
        fs::create_directories(root_.path() / "bin");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", ((root_.path() / "bin").string() + ":" + savedPath_).c_str(), 1);
        const char* zone = std::getenv("TZ");
        if (zone)
            savedZone_ = zone;
        savedThreshold_ = TalvoroLogger::instance()->threshold(LogChannel::GENERIC);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
        ASSERT_TRUE(platform::computerNameDnsFullyQualified(hostName_));
    }
    void TearDown() override
    {
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, savedThreshold_, true);
        ::setenv("PATH", savedPath_.c_str(), 1);
        if (savedZone_)
            ::setenv("TZ", savedZone_->c_str(), 1);
        else
            ::unsetenv("TZ");
        Cluster::setInstance(nullptr);
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
    }

    void configure(const std::string& lines)
    {
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << lines;
    }
    void osVersion(const std::string& lines) { std::ofstream(root_.path() / "os_version.txt") << lines; }
    void releaseId(const std::string& text)
    {
        const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, key), 0u);
        ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, key, L"ReleaseID",
                                                platform::REG_SZ, platform::registryString(platform::fromUtf8(text))),
                  0u);
    }
    // An ipconfig.exe on PATH that notes each run and prints the text given, with Windows line ends.
    void fakeIpconfig(const std::string& output, int exitCode = 0)
    {
        fs::path tool = root_.path() / "bin" / "ipconfig.exe";
        std::ofstream script(tool);
        script << "#!/bin/sh\necho run >> '" << (root_.path() / "ipconfig_runs").string() << "'\n";
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line))
            script << "printf '%s\\r\\n' '" << line << "'\n";
        script << "exit " << exitCode << "\n";
        script.close();
        fs::permissions(tool, fs::perms::owner_all);
    }
    int ipconfigRuns()
    {
        std::ifstream runs(root_.path() / "ipconfig_runs");
        int count = 0;
        std::string line;
        while (std::getline(runs, line))
            ++count;
        return count;
    }
    void cluster(const std::string& address, const Cluster::NodeList& nodes)
    {
        Cluster::setInstance(std::make_shared<cluster_testing::FixedCluster>("CLU", "clu.example.com", address, nodes));
    }
    static std::shared_ptr<ClusterNode> node(const std::string& name, std::vector<std::string> addresses)
    {
        return cluster_testing::fixedNode(name, name + ".example.com", addresses);
    }
    static std::string upper(std::string text)
    {
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    // The "alternate-ipaddresses" values in document order; none when the element is absent.
    static std::optional<std::vector<std::string>> alternates(const std::string& xml)
    {
        size_t start = xml.find("<alternate-ipaddresses");
        if (start == std::string::npos)
            return std::nullopt;
        size_t end = xml.find("</alternate-ipaddresses>", start);
        std::vector<std::string> values;
        for (size_t at = xml.find("value=\"", start); at != std::string::npos && at < end;
             at = xml.find("value=\"", at + 1))
            values.push_back(xml.substr(at + 7, xml.find('"', at + 7) - at - 7));
        return values;
    }
    static std::string xmlOf(const Host& host)
    {
        std::string xml;
        EXPECT_EQ(host.toXml(xml), 0);
        return xml;
    }

    core_testing::TempPlatformRoot root_{"host"};
    platform::testing::FakeHostResolver resolver_;
    core_testing::LogCapture log_;
    std::string hostName_;
    std::string savedPath_;
    std::optional<std::string> savedZone_;
    int savedThreshold_ = LogLevel::DEBUG;
};

TEST_F(HostTest, NamesTheOperatingSystem)
{
    struct Case {
        const char* version;
        const char* releaseId; // null: no value
        const char* name;
    } cases[] = {
        {"", nullptr, "Microsoft Windows Server 2016"}, // a server unless told otherwise
        {"ProductType=1\n", nullptr, "Microsoft Windows 10"},
        {"ProductType=2\n", "1607", "Microsoft Windows Server 2016 (version 1607)"},
        {"ProductType=3\n", "1809", "Microsoft Windows Server 2019 (version 1809)"},
        {"ProductType=3\n", "1808", "Microsoft Windows Server 2016 (version 1808)"},
        {"ProductType=3\n", "next", "Microsoft Windows Server 2016"},
        {"ProductType=1\n", "1809", "Microsoft Windows 10"},
        {"Major=5\nMinor=2\nServerR2=1\n", nullptr, "Microsoft Windows Server 2003 R2"},
        {"Major=5\nMinor=2\n", nullptr, "Microsoft Windows Server 2003"},
        {"Major=5\nMinor=2\nServerR2=1\nProductType=1\n", nullptr, "Microsoft Windows Workstation 5.2"},
        {"Major=6\nMinor=3\n", nullptr, "Microsoft Windows Server 2012 R2"},
        {"Major=6\nMinor=1\nProductType=1\n", nullptr, "Microsoft Windows 7"},
        {"Major=6\nMinor=4\nProductType=1\n", nullptr, "Microsoft Windows Workstation 6.4"},
        {"Major=5\nMinor=1\nProductType=3\n", nullptr, "Microsoft Windows Server 5.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        osVersion(std::string(c.version) + "Build=14393\n");
        platform::registry().deleteKey(platform::RegistryRoot::LocalMachine,
                                       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", true);
        if (c.releaseId)
            releaseId(c.releaseId);
        Host host;
        ASSERT_EQ(host.initialize(), 0);
        EXPECT_EQ(host.getOsRelease(), c.name);
        EXPECT_EQ(host.getOsVersion(), "Build 14393");
        EXPECT_EQ(host.getOsArch(), "64-bit");
    }
}

TEST_F(HostTest, BuildTextCarriesTheServicePack)
{
    osVersion("Major=5\nMinor=2\nBuild=3790\nServicePack=Service Pack 2\n");
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(host.getOsVersion(), "Build 3790 Service Pack 2");
}

TEST_F(HostTest, WithoutTheVersionCallTheSystemsOwnTextsStay)
{
    osVersion("Major=6\nMinor=3\nBuild=9600\n");
    platform::setFault("RtlGetVersion", 0xC0000001);
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(host.getOsRelease(), "Windows NT 6.3");
    EXPECT_EQ(host.getOsVersion(), "Build 9600");
    EXPECT_EQ(host.getOsArch(), "");
    EXPECT_EQ(host.getName(), hostName_);
    EXPECT_EQ(host.getType(), "HOST");
}

TEST_F(HostTest, TimeZoneFromTheStandardBias)
{
    struct Case {
        int bias;
        const char* zone;
    } cases[] = {{0, "GMT"}, {-60, "GMT+0100"}, {210, "GMT-0330"}, {300, "GMT-0500"}, {-330, "GMT+0530"}};
    for (const Case& c : cases)
        EXPECT_EQ(Host::timeZoneFromBias(c.bias), c.zone) << c.bias;

    // The standard bias counts whatever the season.
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    platform::testing::FakeClock clock; // in June
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(host.getTimeZone(), "GMT-0500");
    EXPECT_TRUE(host.isDst());
}

TEST_F(HostTest, ReadsAddressesFromIpconfigOutput)
{
    const std::string output = "Windows IP Configuration\n"
                               "\n"
                               "Ethernet adapter Ethernet0:\n"
                               "   Link-local IPv6 Address . . . . . : fe80::5d1c:1%12\r\n"
                               "   IPv4 Address. . . . . . . . . . . : 10.1.0.7(Preferred) \r\n"
                               "   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n"
                               "   IP Address. . . . . . . . . . . . : 10.2.0.9\r\n"
                               "   IPv4 Address. . . . . . . . . . . :\r\n"
                               "   IPv4 Address: 10.3.0.1";
    EXPECT_EQ(Host::addressesFromIpconfig(output), (std::vector<std::string>{"10.1.0.7", "10.2.0.9", "10.3.0.1"}));
    EXPECT_TRUE(Host::addressesFromIpconfig("").empty());
}

TEST_F(HostTest, PreferredAddressStandsInForMissingOnes)
{
    configure("PreferredIp=192.168.50.5\n");
    fakeIpconfig("   IPv4 Address. . . : 10.9.9.9");
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(host.getIpAddress(), "192.168.50.5");
    EXPECT_TRUE(host.getIpAddresses().empty());
    std::string xml = xmlOf(host);
    EXPECT_NE(xml.find("ipaddress=\"192.168.50.5\""), std::string::npos);
    EXPECT_FALSE(alternates(xml));
    EXPECT_EQ(ipconfigRuns(), 0);
    EXPECT_NE(log_.text().find("Changing default primary IPaddress  to user specified ipaddress 192.168.50.5"),
              std::string::npos);
}

TEST_F(HostTest, SingleAddressNeedsNoIpconfig)
{
    resolver_.setAddresses(hostName_, {"127.0.0.1", "10.1.0.7"});
    fakeIpconfig("   IPv4 Address. . . : 10.9.9.9");
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(resolver_.lookups, std::vector<std::string>{hostName_});
    EXPECT_EQ(host.getIpAddresses(), std::vector<std::string>{"10.1.0.7"});
    EXPECT_EQ(host.getIpAddress(), "10.1.0.7");
    EXPECT_FALSE(alternates(xmlOf(host)));
    EXPECT_EQ(ipconfigRuns(), 0);
}

TEST_F(HostTest, IpconfigChoosesThePrimaryOfSeveral)
{
    resolver_.setAddresses(hostName_, {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"});
    fakeIpconfig("Ethernet adapter Ethernet0:\n"
                 "   Link-local IPv6 Address . . . . . : fe80::1%12\n"
                 "   IPv4 Address. . . . . . . . . . . : 10.1.0.2(Preferred)\n"
                 "   IPv4 Address. . . . . . . . . . . : 10.1.0.4(Preferred)");
    cluster("10.1.0.3", {node("othernode", {"10.1.0.8"})});
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(ipconfigRuns(), 1);
    EXPECT_EQ(host.getIpAddress(), "10.1.0.2");
    // Added one by one, so the document lists them last first; neither the primary nor the cluster's address.
    EXPECT_EQ(alternates(xmlOf(host)), (std::vector<std::string>{"10.1.0.4", "10.1.0.1"}));
    EXPECT_NE(log_.text().find("getHostIpAddress: 10.1.0.2, 10.1.0.4"), std::string::npos);
}

TEST_F(HostTest, FailedIpconfigKeepsTheResolversFirstAddress)
{
    resolver_.setAddresses(hostName_, {"10.1.0.1", "10.1.0.2"});
    for (int exitCode : {1, 0}) {
        SCOPED_TRACE(exitCode);
        // A failing tool, then one that prints nothing useful.
        fakeIpconfig(exitCode ? "   IPv4 Address. . . : 10.9.9.9" : "Windows IP Configuration", exitCode);
        Host host;
        ASSERT_EQ(host.initialize(), 0);
        EXPECT_EQ(host.getIpAddress(), "10.1.0.1");
        EXPECT_EQ(alternates(xmlOf(host)), std::vector<std::string>{"10.1.0.2"});
    }
    EXPECT_EQ(ipconfigRuns(), 2);

    fs::remove(root_.path() / "bin" / "ipconfig.exe");
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(host.getIpAddress(), "10.1.0.1");
}

TEST_F(HostTest, ClusterNodeOfThisHostGivesThePrimary)
{
    resolver_.setAddresses(hostName_, {"10.1.0.1", "10.1.0.2"});
    fakeIpconfig("   IPv4 Address. . . : 10.1.0.1");
    cluster("10.1.0.2",
            {node("othernode", {"10.7.0.1"}),
             cluster_testing::fixedNode(upper(hostName_), "", std::vector<std::string>{"10.5.0.1", "10.5.0.2"})});
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(host.getIpAddress(), "10.5.0.1");
    // Both resolver addresses are alternates now, but the cluster's is still left out.
    EXPECT_EQ(alternates(xmlOf(host)), std::vector<std::string>{"10.1.0.1"});

    // A node that already holds the primary leaves it; a node of no addresses changes nothing; the fully
    // qualified name identifies the node too.
    cluster("10.1.0.9", {cluster_testing::fixedNode("x", upper(hostName_), std::vector<std::string>{}),
                         cluster_testing::fixedNode("y", hostName_, std::vector<std::string>{"10.5.0.1", "10.1.0.1"})});
    Host same;
    ASSERT_EQ(same.initialize(), 0);
    EXPECT_EQ(same.getIpAddress(), "10.1.0.1");

    // A configured address wins over the cluster.
    configure("PreferredIp=172.16.0.1\n");
    Host preferred;
    ASSERT_EQ(preferred.initialize(), 0);
    EXPECT_EQ(preferred.getIpAddress(), "172.16.0.1");
}

// The whole "host" element of a fully known host, checked against its text and by xmllint.
TEST_F(HostTest, HostDocument)
{
    osVersion("Major=10\nMinor=0\nBuild=17763\nProductType=3\n");
    releaseId("1809");
    configure("HostId=4c1f9a2e-host\n");
    resolver_.setAddresses(hostName_, {"10.1.0.1"});
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    struct Case {
        int64_t when;
        const char* isdst;
    } cases[] = {{1590969787, "True"}, {1578000000, "False"}}; // June, then January
    for (const Case& c : cases) {
        platform::testing::FakeClock clock;
        clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(c.when)));
        Host host;
        ASSERT_EQ(host.initialize(), 0);
        std::string xml = xmlOf(host);
        EXPECT_EQ(xml, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><host cpu=\"") + system.machine +
                           "\" hostuuid=\"4c1f9a2e-host\" ipaddress=\"10.1.0.1\" isdst=\"" + c.isdst + "\" name=\"" +
                           hostName_ +
                           "\" osarch=\"64-bit\" osrelease=\"Microsoft Windows Server 2019 (version 1809)\" "
                           "ostype=\"Win32\" osversion=\"Build 17763\" timezone=\"GMT-0500\"/>");
        fs::path file = root_.path() / "host.xml";
        std::ofstream(file) << xml;
        EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0);
    }
}

} // namespace
