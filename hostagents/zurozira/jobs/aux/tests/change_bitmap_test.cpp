/*
 * Feeds raw bytes to ChangeBitmap and checks what it reads back: the header values, the bit of
 * each block, and the answers for buffers it must not accept. Well-formed input comes from
 * bitmapFileBytes, which gives the header followed by the bitmap bytes. The malformed cases are
 * empty, filled with 0xff, cut short, or given another header size.
 */
#include "hostagents/zurozira/jobs/aux/change_bitmap.h"

#include "hostagents/platform/testing/activity_monitor_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(ChangeBitmapTest, ReadsTheHeaderFieldsAndTheBitsLeastSignificantFirst)
{
    platform::testing::BitmapFileHeader header;
    header.blockSize = 65536;
    header.fileSizeChanged = 1;
    header.trackedFileSize = 0x123456789ull;
    header.bitmapId = 0xfeedull;
    header.creationTime = 133444736000000000ull;
    ChangeBitmap bitmap(bytesOf(platform::testing::bitmapFileBytes(header, 4, {0, 9, 31})));
    EXPECT_TRUE(bitmap.isWellFormed());
    EXPECT_EQ(bitmap.size(), 516u);
    EXPECT_EQ(bitmap.headerSize(), 512u);
    EXPECT_EQ(bitmap.blockSize(), 65536u);
    EXPECT_TRUE(bitmap.fileSizeChanged());
    EXPECT_TRUE(bitmap.isReliable());
    EXPECT_EQ(bitmap.trackedFileSize(), 0x123456789ull);
    EXPECT_EQ(bitmap.bitmapId(), 0xfeedull);
    EXPECT_EQ(bitmap.creationTime(), 133444736000000000ull);
    EXPECT_EQ(bitmap.bitCount(), 32u);
    // Block 9 is bit 9 % 8 = 1 of byte 9 / 8 = 1, so byte 513 holds 0x02. Block 0 gives 0x01 in
    // byte 512, right after the header.
    EXPECT_EQ(bitmap.data()[512], 0x01);
    EXPECT_EQ(bitmap.data()[513], 0x02);
    // Four bytes hold 32 bits, so blocks 32 to 39 lie past the end and must read as unset.
    for (uint64_t block = 0; block < 40; ++block)
        EXPECT_EQ(bitmap.isBlockSet(block), block == 0 || block == 9 || block == 31) << block;
    EXPECT_EQ(countBitmapBits(bitmap), 3u);
    bitmap.markUnreliable();
    EXPECT_FALSE(bitmap.isReliable());
}

TEST(ChangeBitmapTest, ShortOrMalformedBuffersHaveNoBitsAndReadNothingOutside)
{
    platform::testing::BitmapFileHeader odd;
    odd.headerSize = 256;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The 0xff filling would show up as set bits or huge values if a short buffer were read as a
    // header.
    const Case cases[] = {
        {"empty", {}},
        {"shorter than the fields", std::vector<uint8_t>(60, 0xff)},
        {"shorter than the header", bytesOf(platform::testing::bitmapFileBytes({}, 4, {1}).substr(0, 500))},
        {"another header size", bytesOf(platform::testing::bitmapFileBytes(odd, 4, {1}))},
    };
    for (const Case& c : cases) {
        ChangeBitmap bitmap(c.bytes);
        EXPECT_FALSE(bitmap.isWellFormed()) << c.what;
        EXPECT_EQ(bitmap.bitCount(), 0u) << c.what;
        EXPECT_FALSE(bitmap.isBlockSet(1)) << c.what;
        EXPECT_EQ(countBitmapBits(bitmap), 0u) << c.what;
    }
    EXPECT_FALSE(ChangeBitmap({}).isReliable());
    EXPECT_EQ(ChangeBitmap(std::vector<uint8_t>(60, 0xff)).creationTime(), 0u);
}

} // namespace
