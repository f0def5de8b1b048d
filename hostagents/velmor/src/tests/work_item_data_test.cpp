/*
 * Checks the record that the work items of one file share: its pools of File objects, its map of
 * written blocks and its change information. A lease takes a File out of a pool, or makes a new
 * one when the pool is empty, and gives it back when the lease is destroyed or assigned over. The
 * block map and the change record start out empty and are replaced as a whole by each call that
 * sets them.
 */
#include "hostagents/velmor/src/work_item_data.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/rct.h"

#include <gtest/gtest.h>

namespace {

// Null files are allowed: the record then starts without pooled Files and a lease makes its own
// from the path.
std::shared_ptr<WorkItemData> makeData(std::shared_ptr<File> source, std::shared_ptr<File> target)
{
    FileMetadata sourceMetadata;
    sourceMetadata.size = 12345;
    return std::make_shared<WorkItemData>(L"C:\\src\\a", L"E:\\stage\\a", std::move(source), std::move(target),
                                          sourceMetadata, FileMetadata());
}

TEST(WorkItemData, LeasesReuseTheAnalyzersFilesAndGrowThePoolsOnlyWhenShared)
{
    auto analyzerSource = std::make_shared<File>(L"C:\\src\\a");
    auto data = makeData(analyzerSource, std::make_shared<File>(L"E:\\stage\\a"));
    EXPECT_EQ(data->sourceSize, 12345u);
    EXPECT_FALSE(data->existed) << "the target File holds no open handle";
    {
        FileLease first = data->leaseSourceFile();
        EXPECT_EQ(first.get(), analyzerSource.get());
        FileLease moved = std::move(first); // the lease moves; the file returns once
        EXPECT_EQ(first.get(), nullptr);
        // The analyzer's only source File is out on lease, so a second one is made for the same
        // path.
        FileLease second = data->leaseSourceFile();
        EXPECT_NE(second.get(), moved.get());
        EXPECT_EQ(second->path(), L"C:\\src\\a");
        EXPECT_EQ(data->pooledFileCount(WorkItemData::kSourcePool), 0u);
    }
    // The two are those of moved and second; the emptied first has nothing to give back.
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kSourcePool), 2u);

    // Block targets have a pool of their own, which starts empty even though the analyzer supplied
    // a target File.
    FileLease block = data->leaseBlockTargetFile();
    EXPECT_EQ(block->path(), L"E:\\stage\\a");
    block = FileLease();
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kBlockTargetPool), 1u);
    // A lease moved over another gives the other's file back first.
    FileLease target = data->leaseTargetFile();
    // The new lease is taken from the block target pool (1 to 0), then the old File goes back to
    // the target pool (0 to 1). A File returns to the pool it came from, whatever variable held
    // the lease.
    target = data->leaseBlockTargetFile();
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kTargetPool), 1u);
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kBlockTargetPool), 0u);
    target = FileLease();
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kBlockTargetPool), 1u);

    // Both target pools are emptied, while the source Files stay open to further leases.
    data->closeTargetFiles();
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kTargetPool), 0u);
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kBlockTargetPool), 0u);
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kSourcePool), 2u);
    data->closeAllFiles();
    EXPECT_EQ(data->pooledFileCount(WorkItemData::kSourcePool), 0u);

    // Attached virtual disks: new Files open on the alternate device paths.
    data->useAlternatePaths = true;
    // The pools were emptied above, so these leases have to make new Files, and their paths show
    // which setting was used.
    data->alternateSourcePath = "\\\\.\\PhysicalDrive3";
    data->alternateTargetPath = "\\\\.\\PhysicalDrive4";
    EXPECT_EQ(data->leaseSourceFile()->path(), L"\\\\.\\PhysicalDrive3");
    EXPECT_EQ(data->leaseTargetFile()->path(), L"\\\\.\\PhysicalDrive4");
}

TEST(WorkItemData, ALeaseKeepsTheDataAliveUntilItIsReturned)
{
    auto data = makeData(nullptr, nullptr);
    std::weak_ptr<WorkItemData> watch = data;
    // The lease shares ownership of the record, because the File needs a pool to return to even
    // after the last item has let go.
    FileLease lease = data->leaseTargetFile();
    data.reset();
    EXPECT_FALSE(watch.expired());
    lease = FileLease();
    EXPECT_TRUE(watch.expired());
}

TEST(WorkItemData, BlockMapMarksWhatWasWritten)
{
    auto data = makeData(nullptr, nullptr);
    EXPECT_FALSE(data->hasBlockMap());
    data->initBlockMap(20);
    EXPECT_TRUE(data->hasBlockMap());
    // Start and count, so blocks 6 to 9 are marked.
    data->markBlocks(6, 4);
    for (uint64_t block = 0; block < 20; ++block)
        EXPECT_EQ(data->isBlockMarked(block), block >= 6 && block < 10) << block;
    data->markBlocks(18, 100); // past the map's end: only what fits is marked
    EXPECT_TRUE(data->isBlockMarked(19));
    // Asking about a block outside the map gives false, not an error.
    EXPECT_FALSE(data->isBlockMarked(1000));
    data->initBlockMap(8);
    EXPECT_FALSE(data->isBlockMarked(6)) << "a new map starts clear";
}

TEST(WorkItemData, ChangeRecordAndChangeTrackingEntryAreTheCreateItemsToFill)
{
    auto data = makeData(nullptr, nullptr);
    EXPECT_EQ(data->changedBlocks.kind, ChangedBlocks::None);
    EXPECT_EQ(data->getChangeBitmap(), nullptr);
    EXPECT_EQ(data->rctInfo, nullptr) << "a job without change-tracking ids has no entry";
    EXPECT_EQ(data->rctVirtualSize(), 0u);

    auto bitmap = std::make_shared<ChangeBitmap>(std::vector<uint8_t>(ChangeBitmap::kHeaderSize + 8));
    data->setChangedBlocks(ChangedBlocks{ChangedBlocks::Bitmap, bitmap, {}});
    EXPECT_EQ(data->changedBlocks.kind, ChangedBlocks::Bitmap);
    EXPECT_EQ(data->getChangeBitmap(), bitmap) << "the bitmap is shared, not copied";

    ExtentList extents{{0, 4096}, {65536, 8192}};
    // Setting extents replaces the earlier record, so the bitmap set before is no longer handed
    // out.
    data->setChangedBlocks(ChangedBlocks{ChangedBlocks::Extents, nullptr, extents});
    EXPECT_EQ(data->changedBlocks.kind, ChangedBlocks::Extents);
    EXPECT_EQ(data->getChangeBitmap(), nullptr);
    EXPECT_EQ(data->changedBlocks.extents, extents);

    RctDiskEntry entry;
    entry.virtualSize = uint64_t(1) << 40;
    // The entry is pointed to, not owned, so whoever sets it keeps it alive while it is read. A
    // size of 2^40 would be lost in 32 bits.
    data->rctInfo = &entry;
    EXPECT_EQ(data->rctVirtualSize(), uint64_t(1) << 40);
}

} // namespace
