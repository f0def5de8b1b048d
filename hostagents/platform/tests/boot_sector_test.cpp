#include "hostagents/platform/boot_sector.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// An NTFS first sector of 512-byte sectors, with the cluster and record bytes as given.
void ntfsSector(uint8_t* sector, uint8_t perCluster, uint8_t record)
{
    std::memset(sector, 0, 512);
    std::memcpy(sector + 3, "NTFS    ", 8);
    sector[11] = 0x00;
    sector[12] = 0x02;
    sector[13] = perCluster;
    sector[64] = record;
}

// The cluster byte comes off the disk: every value either gives a power-of-two cluster the reader takes or leaves the
// volume unrecognised, never a shift past the width of the count.
TEST(BootSector, ClusterSizesAreReadOrRefusedForEveryByte)
{
    struct Case {
        uint8_t perCluster;
        uint32_t bytesPerCluster; // 0: refused
    };
    const Case cases[] = {
        {0x01, 512},       {0x08, 4096},        {0x80, 65536}, {0x00, 0},    {0x03, 0},
        {0xF5, 2048 * 512}, {0xF4, 0},           {0x81, 0},     {0xE0, 0},    {0xA0, 0},
    };
    uint8_t sector[512];
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.perCluster));
        ntfsSector(sector, c.perCluster, 0xF6); // 1,024-byte file records
        platform::BootSectorFacts facts;
        EXPECT_EQ(platform::readBootSector(sector, facts), c.bytesPerCluster != 0);
        EXPECT_EQ(facts.bytesPerCluster, c.bytesPerCluster);
    }
    for (int raw = 0; raw < 256; ++raw) {
        ntfsSector(sector, static_cast<uint8_t>(raw), static_cast<uint8_t>(255 - raw));
        platform::BootSectorFacts facts;
        if (platform::readBootSector(sector, facts)) {
            EXPECT_EQ(facts.bytesPerCluster & (facts.bytesPerCluster - 1), 0u) << raw;
            EXPECT_NE(facts.bytesPerFileRecordSegment, 0u) << raw;
        }
    }
}

TEST(BootSector, AnExfatClusterPastThirtyTwoMebibytesIsRefused)
{
    uint8_t sector[512] = {};
    std::memcpy(sector + 3, "EXFAT   ", 8);
    platform::BootSectorFacts facts;
    sector[108] = 12;
    sector[109] = 13;
    ASSERT_TRUE(platform::readBootSector(sector, facts));
    EXPECT_EQ(facts.bytesPerCluster, 32u << 20);
    sector[109] = 14;
    EXPECT_FALSE(platform::readBootSector(sector, facts));
    sector[108] = 9;
    sector[109] = 25;
    EXPECT_FALSE(platform::readBootSector(sector, facts));
}

} // namespace
