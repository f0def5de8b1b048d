/*
 * Checks the forms of a computer's name: socket name, fully qualified DNS name, DNS domain and
 * NetBIOS name. The first case takes whatever names are in force and can therefore test only their
 * shape. The second writes a computer.conf under a fixture's root, compares exact values, and asks
 * WMI for the same computer.
 */
#include "hostagents/platform/computer_name.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/wmi_service.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

TEST(ComputerNameTest, NamesFollowTheWindowsForms)
{
    std::string host;
    ASSERT_TRUE(platform::socketHostName(host));
    EXPECT_FALSE(host.empty());

    std::string dns;
    ASSERT_TRUE(platform::computerNameDnsFullyQualified(dns));
    EXPECT_FALSE(dns.empty());

    std::string netBios;
    ASSERT_TRUE(platform::computerNameNetBios(netBios));
    // A NetBIOS name has at most 15 characters and is a single label, so no dot may appear.
    EXPECT_LE(netBios.size(), 15u);
    EXPECT_EQ(netBios.find('.'), std::string::npos);
    for (char c : netBios)
        EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << netBios;
    std::string upperHost;
    for (char c : host)
        upperHost.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // Finding the NetBIOS name at position 0 makes it a prefix of the upper-cased host name; a
    // long host name is cut, so equality would be too strict.
    EXPECT_EQ(upperHost.rfind(netBios, 0), 0u) << host << " / " << netBios;
}

TEST(ComputerNameTest, ARootThatNamesItsComputerGivesItsNames)
{
    platform::testing::WmiRepositoryFixture root("computer-name");
    std::string name;
    ASSERT_EQ(platform::writeFileAtomically(root.root() + "/computer.conf", "name=node1\ndomain=corp.example\n"), 0);
    struct Case {
        bool (*get)(std::string&);
        const char* expected;
    } cases[] = {{platform::socketHostName, "node1"},
                 {platform::computerNameDnsFullyQualified, "node1.corp.example"},
                 {platform::computerNameDnsDomain, "corp.example"},
                 {platform::computerNameNetBios, "NODE1"}};
    // One string is reused for each getter, so every call must replace the text left by the one
    // before.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.get(name)) << c.expected;
        EXPECT_EQ(name, c.expected);
    }
    // Win32_ComputerSystem gives the same computer, whose root\cimv2 exists without a folder of its own.
    std::shared_ptr<platform::WbemLocator> locator;
    ASSERT_EQ(platform::wmiService().createLocator(&locator), platform::S_OK);
    platform::WbemServicesPtr services;
    ASSERT_EQ(locator->connectServer(L"root\\cimv2", nullptr, nullptr, nullptr, 0, nullptr, &services),
              platform::WBEM_S_NO_ERROR);
    platform::WbemEnumeratorPtr computers;
    ASSERT_EQ(services->createInstanceEnum(L"Win32_ComputerSystem", 0, &computers), platform::WBEM_S_NO_ERROR);
    platform::WbemObjectPtr computer;
    // A timeout of -1 waits without limit for the object.
    ASSERT_EQ(computers->next(-1, &computer), platform::WBEM_S_NO_ERROR);
    std::wstring text;
    ASSERT_TRUE(platform::valueText(*computer->value(L"Name"), text));
    // WMI reports the NetBIOS form, in capitals, and not the node1 of the file.
    EXPECT_EQ(text, L"NODE1");

    // Without a domain the computer is in none; its fully qualified name is its host name.
    ASSERT_EQ(platform::writeFileAtomically(root.root() + "/computer.conf", "name=node2\n"), 0);
    // The rewritten file takes effect at once in the same process. The string still holds NODE1
    // from the loop above, so the empty result shows that a failing getter clears it.
    EXPECT_FALSE(platform::computerNameDnsDomain(name));
    EXPECT_EQ(name, "");
    EXPECT_TRUE(platform::computerNameDnsFullyQualified(name));
    EXPECT_EQ(name, "node2");
}

} // namespace
