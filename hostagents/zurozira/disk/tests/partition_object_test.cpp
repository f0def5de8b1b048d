/*
 * Pins two conversions with fixed values: a partition's byte offset to its start key, and a disk
 * name to its number.
 */
#include "hostagents/zurozira/disk/disk_object.h"
#include "hostagents/zurozira/disk/partition_object.h"

#include <gtest/gtest.h>

namespace {

TEST(PartitionObjectTest, StartKeyIsTheOffsetTimes512InCylinderUnitsRoundedUp)
{
    // The key is (offset * 512 + 16064) / 16065: offset 32256 gives 16515072, just over 1028
    // units, hence 1029. In the last row 2^60 * 512 wraps to 0, so the key is 0.
    const struct {
        uint64_t offset;
        uint64_t key;
    } cases[] = {
        {1048576, 33419},
        {32256, 1029},
        {0, 0},
        {1, 1},
        {1099511627776ull, 35042013908ull},
        // The product wraps in 64 bits, as the keys the appliance keeps were computed.
        {1ull << 60, (((1ull << 60) * 512) + 16064) / 16065},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PartitionObject::startKeyOf(c.offset), c.key) << c.offset;
}

TEST(PartitionObjectTest, DiskNameNumberAndScsiAddress)
{
    DiskObject disk("\\\\.\\PHYSICALDRIVE12", "", 0, 512, 3);
    EXPECT_EQ(disk.getNumber(), 12);
    EXPECT_EQ(disk.getScsiAddress(), "");
    disk.setScsiAddress("Port2", 2, 0, 1, 7);
    EXPECT_EQ(disk.getScsiAddress(), "Port2:0:1:7");
    // The prefix is matched case-sensitively, so this spelling yields no number.
    EXPECT_EQ(DiskObject("\\\\.\\PhysicalDrive1", "", 0, 512, 0).getNumber(), -1);
}

} // namespace
