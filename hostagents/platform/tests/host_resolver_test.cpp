/*
 * Checks that hostResolver() replaces the caller's list on each call, reports failure as a
 * returned code, and answers from a fake only while that fake object lives.
 */
#include "hostagents/platform/host_resolver.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/fake_host_resolver.h"

#include <gtest/gtest.h>

namespace {

TEST(HostResolverTest, SystemResolverGivesIpv4Addresses)
{
    platform::clearFaults();
    std::vector<std::string> addresses{"stale"};
    EXPECT_EQ(platform::hostResolver().ipv4Addresses("10.20.30.40", addresses), 0u);
    EXPECT_EQ(addresses, std::vector<std::string>{"10.20.30.40"});

    platform::setFault("gethostbyname", platform::WSATRY_AGAIN);
    EXPECT_EQ(platform::hostResolver().ipv4Addresses("10.20.30.40", addresses), platform::WSATRY_AGAIN);
    EXPECT_TRUE(addresses.empty());
    platform::clearFaults();

    {
        platform::testing::FakeHostResolver fake;
        fake.setAddresses("node1", {"10.0.0.1", "10.0.0.2"});
        EXPECT_EQ(platform::hostResolver().ipv4Addresses("node1", addresses), 0u);
        EXPECT_EQ(addresses.size(), 2u);
        EXPECT_EQ(platform::hostResolver().ipv4Addresses("node2", addresses), platform::WSAHOST_NOT_FOUND);
    }
    // The fake went out of scope above, so a numeric address must resolve through the system
    // again.
    EXPECT_EQ(platform::hostResolver().ipv4Addresses("10.20.30.41", addresses), 0u);
    EXPECT_EQ(addresses, std::vector<std::string>{"10.20.30.41"});
}

} // namespace
