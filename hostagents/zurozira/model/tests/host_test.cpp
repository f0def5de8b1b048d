#include "hostagents/zurozira/model/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

TEST(HostTest, TimeZoneFromTheStandardBias)
{
    struct Case {
        int bias;
        const char* zone;
    } cases[] = {{0, "GMT"}, {300, "GMT-0500"}, {-330, "GMT+0530"}, {-60, "GMT+0100"}, {210, "GMT-0330"}};
    for (const Case& c : cases)
        EXPECT_EQ(Host::timeZoneFromBias(c.bias), c.zone) << c.bias;
}

TEST(HostTest, OperatingSystemNames)
{
    struct Case {
        unsigned major, minor;
        bool server;
        int releaseId;
        const char* name;
    } cases[] = {
        {10, 0, true, 1809, "Microsoft Windows Server 2019 (version 1809)"},
        {10, 0, true, 1607, "Microsoft Windows Server 2016 (version 1607)"},
        {10, 0, true, 0, "Microsoft Windows Server 2016"},
        {6, 3, true, 0, "Microsoft Windows Server 2012 R2"},
        {5, 1, true, 0, "Microsoft Windows Server 5.1"},
        {6, 4, false, 0, "Microsoft Windows Workstation 6.4"},
        {6, 1, false, 0, "Microsoft Windows 7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Host::osName(c.major, c.minor, c.server, c.releaseId), c.name);
}

TEST(HostTest, DescribesTheLocalMachine)
{
    auto root = std::filesystem::temp_directory_path() / ("host_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);
    std::ofstream(root / "os_version.txt") << "Major=6\nMinor=3\nBuild=9600\n";

    Host host;
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_FALSE(host.getHostName().empty());
    EXPECT_EQ(host.getOsRelease(), "Microsoft Windows Server 2012 R2");
    EXPECT_EQ(host.getOsVersion(), "Build 9600");
    EXPECT_EQ(host.getOsArch(), "64-bit");
    for (const std::string& address : host.getIpAddresses())
        EXPECT_NE(address, "127.0.0.1");
    std::string xml;
    ASSERT_EQ(host.toXml(xml), 0);
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("<host "), std::string::npos);
    EXPECT_NE(xml.find("ostype=\"Win32\""), std::string::npos);
    EXPECT_NE(xml.find("osrelease=\"Microsoft Windows Server 2012 R2\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"" + host.getHostName() + "\""), std::string::npos);

    unsetenv("ZUROZIRA_PLATFORM_ROOT");
    std::filesystem::remove_all(root);
}

} // namespace
