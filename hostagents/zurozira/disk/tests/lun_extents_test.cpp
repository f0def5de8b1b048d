/*
 * Exercises findLunExtents against a manager whose cache the tests fill by hand. Partitions are
 * matched by disk index to cached disks, giving one extent for each partition; volumes without
 * such disks either become a single piece covering the whole volume or fail with -1. The recorded
 * sleeps and the refresh counter tell an immediate answer from one that went through the retry
 * loop. The last test repeats a lookup inside a per-thread memo scope, where the first answer
 * outlives a change of the cache.
 */
#include "hostagents/zurozira/disk/partition_object.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/disk/testing/cached_volume_host.h"
#include "hostagents/zurozira/disk/thread_volume_cache.h"
#include "rux/common/utils/string_utils.h"

#include <gtest/gtest.h>

namespace {

using disk_testing::kCachedVolumeC;
using disk_testing::kCachedVolumeE;

class LunExtentsTest : public disk_testing::CachedVolumeHost {};

TEST_F(LunExtentsTest, OnePiecePerPartitionInTheVolumesOrderWithTheDisksIdentity)
{
    manager_.disk(1, "600A0B80001", "scsi2");
    manager_.disk(2, "600A0B80002");
    // Each triple is disk index, start and length. Disk 2 is listed first although disk 1 was
    // cached first, so the extents must follow the volume's own list and not the disk numbers.
    manager_.volume(kCachedVolumeE, 4096, {{2, 1048576, 2048}, {1, 512, 1024}});

    std::vector<LunExtent> extents;
    ASSERT_EQ(manager_.findLunExtents("E:\\", extents), 0);
    ASSERT_EQ(extents.size(), 2u);
    const LunDescriptor& first = extents[0].getLunDescriptor();
    EXPECT_EQ(first.lunId, "600A0B80002");
    // Disk 2 was cached without an adapter, hence type 0 and an empty local id. Disk 1 has
    // "scsi2", which gives type 1 and the address "scsi2:0:1:2".
    EXPECT_EQ(first.lunIdType, 0);
    EXPECT_EQ(first.lunLocalId, "");
    EXPECT_EQ(extents[0].getStartOffset(), PartitionObject::startKeyOf(1048576));
    EXPECT_EQ(extents[0].getLength(), 2048u);
    const LunDescriptor& second = extents[1].getLunDescriptor();
    EXPECT_EQ(second.lunId, "600A0B80001");
    EXPECT_EQ(second.lunIdType, 1);
    EXPECT_EQ(second.lunLocalId, "scsi2:0:1:2");
    EXPECT_EQ(extents[1].getStartOffset(), PartitionObject::startKeyOf(512));
    EXPECT_EQ(extents[1].getLength(), 1024u);
    EXPECT_EQ(manager_.refreshes, 0);
    EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(LunExtentsTest, AClusterSharedVolumeIsOneWholeVolumePieceAtOnce)
{
    auto csv = manager_.volume(kCachedVolumeE, 777, {});
    // The file system name alone decides this case: the partition list is empty, and an ordinary
    // volume without partitions would be retried and then fail.
    csv->setFileSystemName("CSVFS");
    std::vector<LunExtent> extents;
    ASSERT_EQ(manager_.findLunExtents(kCachedVolumeE, extents), 0);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].getLunDescriptor().lunId, "inquiry_vpd_page_83_not_supported");
    EXPECT_EQ(extents[0].getLunDescriptor().lunIdType, 0);
    EXPECT_EQ(extents[0].getStartOffset(), 0u);
    EXPECT_EQ(extents[0].getLength(), 777u);
    EXPECT_TRUE(clock_->sleeps().empty());
    EXPECT_TRUE(logged("Volume " + kCachedVolumeE + " is a CSV"));
}

TEST_F(LunExtentsTest, AVolumeOnNoDiskIsOneWholeVolumePieceNamedByTheVolumeAtOnce)
{
    auto onNoDisk = manager_.volume(kCachedVolumeE, 4096, {});
    onNoDisk->setOnNoDisk(true);
    std::vector<LunExtent> extents;
    ASSERT_EQ(manager_.findLunExtents(kCachedVolumeE, extents), 0);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].getLunDescriptor().lunId, upperCased(kCachedVolumeE));
    EXPECT_EQ(extents[0].getStartOffset(), 0u);
    EXPECT_EQ(extents[0].getLength(), 4096u);
    EXPECT_TRUE(clock_->sleeps().empty());

    // Without the extents query's answer that no disk holds it, a volume without partitions is still awaited.
    extents.clear();
    // The cache shares this volume object, so clearing the flag is enough to change the next
    // lookup.
    onNoDisk->setOnNoDisk(false);
    EXPECT_EQ(manager_.findLunExtents(kCachedVolumeE, extents), -1);
    EXPECT_EQ(manager_.refreshes, 4);
}

TEST_F(LunExtentsTest, PartitionsWithoutCachedDisksAreRetriedThenAFixedDriveFails)
{
    manager_.volume(kCachedVolumeE, 4096, {{5, 0, 10}});
    std::vector<LunExtent> extents;
    EXPECT_EQ(manager_.findLunExtents("E:\\", extents), -1);
    EXPECT_TRUE(extents.empty());
    // Four attempts, each followed by a pause and a refresh of the volumes.
    EXPECT_EQ(manager_.refreshes, 4);
    // Four pauses of 3000 ms, 12 s in all on the fixture's clock.
    EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(3000)));
    EXPECT_TRUE(logged("DiskIndex=5 could not found DiskObject"));
    EXPECT_TRUE(logged("retry = 3"));
}

TEST_F(LunExtentsTest, AVolumeOffTheFixedDrivesIsOnePieceNamedByTheVolumeTextInCapitals)
{
    std::vector<LunExtent> extents;
    ASSERT_EQ(manager_.findLunExtents("r:\\", extents), 0);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].getLunDescriptor().lunId, "R:\\");
    EXPECT_EQ(extents[0].getStartOffset(), 0u);
    // No cached volume supplies a size here, so the test can only ask for a positive length.
    EXPECT_GT(extents[0].getLength(), 0u);
    // An uncached volume ends the attempts at once: no pause.
    EXPECT_TRUE(clock_->sleeps().empty());

    extents.clear();
    // C: is just as uncached as R: but counts as a fixed drive, so it fails and gets no
    // whole-volume piece.
    EXPECT_EQ(manager_.findLunExtents("C:\\", extents), -1);
}

TEST_F(LunExtentsTest, ADiscoveryPassAnswersASecondTimeFromItsMemo)
{
    auto disk = manager_.disk(1, "600A0B80001");
    manager_.volume(kCachedVolumeC, 4096, {{1, 1048576, 2048}});
    // The scope must stay alive across both lookups and the threadVolumeCache() call, which reads
    // the memo it set up.
    ThreadVolumeCacheScope pass;
    std::vector<LunExtent> first;
    ASSERT_EQ(manager_.findLunExtents("C:\\", first), 0);

    // The cache changes underneath; the pass keeps its first answer.
    disk->setLunId("CHANGED");
    std::vector<LunExtent> second;
    ASSERT_EQ(manager_.findLunExtents("C:\\", second), 0);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].getLunDescriptor().lunId, "600A0B80001");

    ThreadVolumeCache* memo = threadVolumeCache();
    ASSERT_NE(memo, nullptr);
    // The memo's key is the volume text as the caller passed it.
    EXPECT_EQ(memo->at("C:\\").lunExtents.size(), 1u);
}

} // namespace
