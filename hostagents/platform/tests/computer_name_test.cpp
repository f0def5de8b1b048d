#include "hostagents/platform/computer_name.h"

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
    EXPECT_LE(netBios.size(), 15u);
    EXPECT_EQ(netBios.find('.'), std::string::npos);
    for (char c : netBios)
        EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << netBios;
    std::string upperHost;
    for (char c : host)
        upperHost.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    EXPECT_EQ(upperHost.rfind(netBios, 0), 0u) << host << " / " << netBios;
}

} // namespace
