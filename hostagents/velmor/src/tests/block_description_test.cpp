/*
 * Pins the exact text that describeBlock builds for one block: a line for the change record, a
 * line for the zero check of each buffer, and a last line for the write bitmap when a query is
 * given. Small helpers wrap a bitmap or an extent list as a change record. One test runs a table
 * of records against zeroed buffers, the other varies the buffers and the query.
 */
#include "hostagents/velmor/src/block_description.h"

#include "hostagents/platform/testing/activity_monitor_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A change bitmap of that grain and reliability with 8 bytes of bits (64 blocks) and the given blocks set.
std::shared_ptr<ChangeBitmap> bitmapOf(uint32_t grain, bool reliable, const std::vector<uint64_t>& set)
{
    platform::testing::BitmapFileHeader header;
    header.blockSize = grain;
    // The header field has the opposite sense: a nonzero value makes the bitmap unreliable.
    header.untrackedChanges = reliable ? 0 : 1;
    std::string bytes = platform::testing::bitmapFileBytes(header, 8, set);
    return std::make_shared<ChangeBitmap>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// A null bitmap is accepted and the kind stays Bitmap, which the table uses for a record that
// promises a bitmap but has none.
ChangedBlocks withBitmap(std::shared_ptr<ChangeBitmap> bitmap)
{
    ChangedBlocks changes;
    changes.kind = ChangedBlocks::Bitmap;
    changes.bitmap = std::move(bitmap);
    return changes;
}

ChangedBlocks withExtents(ExtentList extents)
{
    ChangedBlocks changes;
    changes.kind = ChangedBlocks::Extents;
    changes.extents = std::move(extents);
    return changes;
}

// The buffers of the table test hold 8192 bytes, yet the lines say 4096, because the check stops
// there.
const std::string kZeroLines = "\n   source 4096 bytes is zero\n   target 4096 bytes is zero";

TEST(BlockDescriptionTest, NamesWhatTheChangeRecordSaysOfTheBlock)
{
    ChangedBlocks none;
    ChangedBlocks unknown;
    unknown.kind = 7;
    struct Case {
        const char* what;
        ChangedBlocks changes;
        uint64_t offset;
        std::string first; // the description up to the zero checks
    };
    // With 64 blocks in the bitmap, offset 64 * 65536 is block 64, the first one past the bits. A
    // grain of 0 falls back to 4,096, so offset 4096 is block 1. Extents are offset and length
    // with the end left out: 70000 lies within 65536 to 131071, while 4096 is already outside {0,
    // 4096}.
    const Case cases[] = {
        {"kind 0", none, 0, "\n   ChangedBlocks type is 0"},
        {"unknown kind", unknown, 0, "\n   ChangedBlocks type is 7"},
        // Grain 65,536: offset 131,072 is block 2.
        {"reliable, set", withBitmap(bitmapOf(65536, true, {2})), 131072, "\n   set in change bitmap"},
        {"reliable, clear", withBitmap(bitmapOf(65536, true, {32})), 131072, "\n   not set in change bitmap"},
        // Unreliable: grain 4,096, so the same offset is block 32.
        {"unreliable", withBitmap(bitmapOf(65536, false, {32})), 131072, "\n   set in change bitmap"},
        {"beyond the bits", withBitmap(bitmapOf(65536, true, {})), 64 * 65536, "\n   change is beyond bitmap"},
        {"kind 1 without a bitmap", withBitmap(nullptr), 0, "\n   change is beyond bitmap"},
        {"no grain", withBitmap(bitmapOf(0, true, {1})), 4096, "\n   set in change bitmap"},
        {"in an extent", withExtents({{0, 4096}, {65536, 65536}}), 70000,
         "\n   found in changed extents {65536, 65536}"},
        {"between extents", withExtents({{0, 4096}, {65536, 65536}}), 4096, "\n   not found in changed extents"},
        {"past the last", withExtents({{0, 4096}}), 1 << 20, "\n   not found in changed extents"},
        {"no extents", withExtents({}), 0, "\n   not found in changed extents"},
    };
    std::vector<uint8_t> zeros(8192, 0);
    // The empty query leaves out the write bitmap line.
    for (const Case& c : cases)
        EXPECT_EQ(describeBlock(c.changes, {}, c.offset, zeros.data(), zeros.data(), zeros.size()),
                  c.first + kZeroLines)
            << c.what;
}

TEST(BlockDescriptionTest, ChecksTheFirstBytesOfEachBufferAndTheWriteBitmap)
{
    std::vector<uint8_t> source(512, 0), target(512, 0);
    // Only the last byte differs from zero, so the check has to reach the end of a buffer shorter
    // than 4,096 bytes.
    target[511] = 1;
    ChangedBlocks changes = withBitmap(bitmapOf(65536, true, {2}));
    std::vector<uint64_t> asked;
    WrittenBlockQuery written = [&asked](uint64_t block) {
        asked.push_back(block);
        return block == 2;
    };
    // The offset need not be on a block boundary: 131172 / 65536 rounds down to block 2.
    EXPECT_EQ(describeBlock(changes, written, 131072 + 100, source.data(), target.data(), source.size()),
              "\n   set in change bitmap\n   source 512 bytes is zero\n   target 512 bytes is not zero"
              "\n   set in write bitmap");
    // The query is asked once, with a block number and not a byte offset.
    EXPECT_EQ(asked, std::vector<uint64_t>{2});

    // Only the first 4,096 bytes count.
    std::vector<uint8_t> late(8192, 0);
    late[5000] = 1;
    // A query that answers false still adds a line, unlike an empty one.
    EXPECT_EQ(describeBlock(
                  ChangedBlocks(), [](uint64_t) { return false; }, 0, late.data(), late.data(), late.size()),
              "\n   ChangedBlocks type is 0" + kZeroLines + "\n   not set in write bitmap");
}

} // namespace
