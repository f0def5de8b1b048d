/*
 * Runs copy-blocks items on real files and checks the target bytes, the progress lines in the log
 * and the count of finished files. Each test builds a record for a and b, adjusts it, and passes
 * items to run. Items of one file share that record, and pendingCopyItems tells how many are still
 * to come, so it has to be set before the first one runs.
 */
#include "hostagents/velmor/src/copy_blocks_work_item.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/testing/copy_test_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

class CopyBlocksWorkItemTest : public CopyTestFixture {
protected:
    // Both steps belong to one item and run in this order before the next item starts.
    void run(CopyBlocksWorkItem& item)
    {
        item.execute();
        item.finish();
    }
};

TEST_F(CopyBlocksWorkItemTest, AFileInThreeChunksReportsTwoRangesAndOneTotalAndCountsOneFile)
{
    const std::string source = patternBytes(3 * 8192, 1);
    makeFile("a", source);
    makeFile("b", std::string(source.size(), 'x'));
    auto data = dataFor("a", "b");
    // Matches the three items below. Only the last to finish reports the total, 3 * 8192 = 24576
    // bytes or 24 KiB, and counts the file.
    data->pendingCopyItems = 3;
    for (uint64_t offset : {0, 8192, 16384}) {
        CopyBlocksWorkItem item(data, offset, 8192);
        run(item);
    }
    EXPECT_EQ(hostContent("b"), source);
    EXPECT_EQ(statistics->copiedFiles.load(), 1u);
    EXPECT_EQ(logCount("Completed copying C:\\data\\a ["), 3u);
    EXPECT_TRUE(logHas("Completed copying C:\\data\\a [0 - 8192]; full"));
    EXPECT_TRUE(logHas("Completed copying C:\\data\\a [8192 - 16384]; full"));
    EXPECT_TRUE(logHas("Completed copying C:\\data\\a [16384 - 24576], total of 24 KiB copied; full"));
}

TEST_F(CopyBlocksWorkItemTest, ASparseSourceWritesOnlyItsAllocatedRangesThatMeetTheItem)
{
    const uint64_t size = 2 << 20;
    const std::string chunk = patternBytes(4096, 2);
    {
        std::ofstream out(hostFile("a"), std::ios::binary);
        out << chunk;
        // Seeking past the written data leaves a hole, and the resize below adds another up to 2
        // MiB. The host's file system has to support sparse files for the isSparse check to hold.
        out.seekp(1 << 20);
        out << chunk;
    }
    std::filesystem::resize_file(hostFile("a"), size);
    makeFile("b", std::string(size, 'x'));
    auto data = dataFor("a", "b");
    ASSERT_TRUE(data->sourceMetadata.isSparse());
    // The item at 8192 to 12288 meets neither range and copies nothing. The item over the whole
    // file meets both, which gives 2 * 4096 = 8192 bytes.
    data->allocatedRanges = {{0, 4096}, {1 << 20, 4096}};
    data->pendingCopyItems = 2;
    CopyBlocksWorkItem inHole(data, 8192, 4096);
    run(inHole);
    EXPECT_EQ(data->bytesCopied.load(), 0u);
    CopyBlocksWorkItem whole(data, 0, size);
    run(whole);
    std::string expected(size, 'x');
    expected.replace(0, 4096, chunk);
    expected.replace(1 << 20, 4096, chunk);
    EXPECT_EQ(hostContent("b"), expected) << "holes are not written";
    EXPECT_EQ(data->bytesCopied.load(), 8192u);
}

TEST_F(CopyBlocksWorkItemTest, AnUnknownCopyModeCopiesInFullUnderItsOwnName)
{
    const std::string source = patternBytes(10000, 3);
    makeFile("a", source);
    makeFile("b", "");
    auto data = dataFor("a", "b");
    data->copyMethod = 7;
    CopyBlocksWorkItem item(data, 0, source.size());
    run(item);
    EXPECT_EQ(hostContent("b"), source);
    EXPECT_TRUE(logHas("Starting to copy C:\\data\\a [0 - 10000]; <unrecognized>"));
    EXPECT_EQ(copyMethodName(1), std::string("low-splash"));
    EXPECT_EQ(copyMethodName(2), std::string("incremental"));
}

TEST_F(CopyBlocksWorkItemTest, AVirtualDiskReadThroughItsFileIsCopiedToTheFilesEnd)
{
    const std::string source = patternBytes(12288, 4);
    makeFile("a", source);
    makeFile("b", std::string(source.size(), 'x'));
    auto data = dataFor("a", "b");
    RctDiskEntry entry;
    entry.virtualSize = 8192; // smaller than the file that holds it
    // The record gets only a pointer, so entry has to stay alive until the last item has run. The
    // first item ends at the virtual size of 8192 and is stretched to the file's 12288 bytes; the
    // second starts at 16384, past the end, and is skipped.
    data->rctInfo = &entry;
    data->pendingCopyItems = 2;
    CopyBlocksWorkItem last(data, 0, 8192);
    run(last);
    EXPECT_EQ(last.length(), 12288u);
    EXPECT_TRUE(logHas("Adjust CopyBlocks length on C:\\data\\b from 8192 to 12288"));
    CopyBlocksWorkItem beyond(data, 16384, 4096);
    run(beyond);
    EXPECT_TRUE(
        logHas("Skipping CopyBlocks on C:\\data\\b due to offset_ (16384) being larger than getSize() (12288)"));
    EXPECT_EQ(hostContent("b"), source);
    EXPECT_EQ(statistics->copiedFiles.load(), 1u) << "a skipped range still counts";
}

TEST_F(CopyBlocksWorkItemTest, AnAttachedDisksFirstBlockIsLeftForTheMetadataItem)
{
    const std::string source = patternBytes(12288, 5);
    const std::string target(source.size(), 'x');
    makeFile("a", source);
    makeFile("b", target);
    auto data = dataFor("a", "b");
    // With this set, the item starts at 4096 instead of 0, leaving 12288 - 4096 = 8192 bytes, the
    // 8 KiB in the log line.
    data->useAlternatePaths = true;
    CopyBlocksWorkItem item(data, 0, source.size());
    run(item);
    EXPECT_EQ(hostContent("b"), target.substr(0, 4096) + source.substr(4096));
    EXPECT_TRUE(logHas("Completed copying C:\\data\\a [4096 - 12288], total of 8 KiB copied; full"));
}

} // namespace
